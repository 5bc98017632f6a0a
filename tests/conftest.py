import os
import subprocess
import sys
import textwrap

import pytest

import _pathtrie

# Whether this run preloads a sanitizer's runtime, as tools/check's sanitized
# pytest run does: its allocator keeps freed memory, and its own bookkeeping
# needs address space, so tests of memory figures and limits run without it.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# Whether LeakSanitizer checks this run at exit. numpy, which distributed,
# pandas and pyarrow import, leaves two objects of its module initialisation
# behind, and no frame of numpy is on the stack it records, so no suppression
# can single them out: the Dask tests do not run then. The module's own
# methods that they use are checked there by the other tests.
LEAKS_CHECKED = "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", "")


# The start of a child's script that runs something under an address-space
# limit: limit_memory(extra) leaves room for `extra` more bytes than the
# process has mapped, and raises_memory_error(extra, action) checks that
# `action` raises MemoryError under that limit, then lifts it.
MEMORY_LIMIT_HELPERS = """
    import resource

    def limit_memory(extra):
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))

    def raises_memory_error(extra, action):
        limit_memory(extra)
        try:
            action()
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@pytest.fixture
def trie():
    return _pathtrie.PathTrie()


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter, so that a crash fails one test only.

    The script signals success by exiting normally; its own asserts carry the
    checks. Returns the completed process (stdout and stderr as text);
    `stdin`, text, is its standard input.
    """

    def run(script, *, env=None, executable=sys.executable, check=True, stdin=None):
        child_env = dict(os.environ, **(env or {}))
        completed = subprocess.run(
            [executable, "-c", textwrap.dedent(script)],
            env=child_env, input=stdin, capture_output=True, text=True, timeout=600,
        )
        if check:
            assert completed.returncode == 0, (
                f"child exited with {completed.returncode}\n"
                f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")
        return completed

    return run


@pytest.fixture
def raises_type_error_in_child(run_python):
    """Asserts, in a child process, that a call on the module raises TypeError:
    for calls that reach a method without a valid object, where a crash is the
    fault to catch."""

    def check(call):
        run_python(f"""
            from _pathtrie import *
            try:
                {call}
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")
        """)

    return check
