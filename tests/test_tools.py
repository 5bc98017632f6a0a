"""The checkout's own scripts, run as a developer runs them."""

import os
import pathlib
import pty
import subprocess

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent

# Without the build tree the tests import from, a sanitizer runtime the run may
# have preloaded, and the interpreter that the toolchain chose: each script
# goes through tools/toolchain, as from a shell, which finds this environment
# complete and uses it as the host's.
SCRIPT_ENV = {name: value for name, value in os.environ.items()
              if name not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC", "PATHTRIE_PYTHON")}


def example(*arguments, cwd=CHECKOUT, stdin=b""):
    return subprocess.run([str(CHECKOUT / "tools" / "example"), *arguments], cwd=cwd, input=stdin,
                          env=SCRIPT_ENV, capture_output=True, timeout=900)


def test_example_says_nothing_of_its_own_once_built():
    example("--help")  # builds the module if it is not built yet
    done = example("--help")
    assert done.returncode == 0
    assert done.stdout.startswith(b"usage: pathtrie")
    assert done.stderr == b""


def test_example_reads_the_callers_files_from_the_callers_directory(tmp_path):
    # A name that the checkout holds too: the caller's file must be the one read.
    (tmp_path / "README.md").write_bytes(b"mine/a\n")
    relative = example("README.md", cwd=tmp_path)
    absolute = example(str(tmp_path / "README.md"), cwd=CHECKOUT)
    for done in (relative, absolute):
        assert done.returncode == 0, done.stderr
        assert sorted(done.stdout.splitlines()) == [b"mine", b"mine/a"]


@pytest.mark.parametrize("terminal", [True, False], ids=["a terminal", "/dev/null, as CI runs it"])
def test_example_with_nothing_piped_in_reads_the_standard_library(terminal):
    leader, follower = pty.openpty()
    try:
        done = subprocess.run([str(CHECKOUT / "tools" / "example"), "--summary"], cwd=CHECKOUT,
                              stdin=follower if terminal else subprocess.DEVNULL,
                              env=SCRIPT_ENV, capture_output=True, timeout=900)
    finally:
        os.close(leader)
        os.close(follower)
    assert done.returncode == 0, done.stderr
    label, value = done.stdout.decode().splitlines()[0].split(":")
    assert label == "input paths" and int(value.replace(",", "")) > 100
