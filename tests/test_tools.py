"""The checkout's own scripts, run as a developer runs them."""

import os
import pathlib
import subprocess

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent

# Without the build tree the tests import from and a sanitizer runtime the run
# may have preloaded: the scripts build with their own compilers.
SCRIPT_ENV = {name: value for name, value in os.environ.items()
              if name not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC")}


def example(*arguments, cwd=CHECKOUT, stdin=b""):
    return subprocess.run([str(CHECKOUT / "tools" / "example"), *arguments], cwd=cwd, input=stdin,
                          env=SCRIPT_ENV, capture_output=True, timeout=900)


def test_example_says_nothing_of_its_own_once_built():
    example("--help")  # builds the module if it is not built yet
    done = example("--help")
    assert done.returncode == 0
    assert done.stdout.startswith(b"usage: pathtrie")
    assert done.stderr == b""
