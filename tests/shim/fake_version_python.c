/* A Python interpreter that reports the version in FAKE_PY_VERSION to the
 * extension modules it loads. The executable's own Py_GetVersion comes first in
 * the global symbol scope, so the modules' calls bind to it. */
#include <Python.h>
#include <stdlib.h>

const char *Py_GetVersion(void) {
    const char *version = getenv("FAKE_PY_VERSION");
    return version ? version : "";
}

int main(int argc, char **argv) { return Py_BytesMain(argc, argv); }
