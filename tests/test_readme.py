"""README's Python examples, each run alone, as a reader would paste one into
a file of its own and run it, in a directory that holds the files it reads."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.DOTALL | re.MULTILINE)


def test_readme_has_its_python_examples():
    assert len(BLOCKS) == 7


# Under tools/check's leak detection, numpy's objects left at exit would fail
# the Dask example, as they would test_dask.py.
LEAK_CHECKED = "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", "")


@pytest.mark.parametrize("block", [
    pytest.param(block, id=f"block {number}: {block.splitlines()[0]}",
                 marks=[pytest.mark.skipif("dask" in block and LEAK_CHECKED, reason="numpy leaks at exit")])
    for number, block in enumerate(BLOCKS, 1)
])
def test_each_python_example_runs_alone(tmp_path, block):
    (tmp_path / "listing.txt").write_bytes(b"usr/bin/env\nusr/lib/libc.so\n")
    (tmp_path / "inventory").mkdir()
    (tmp_path / "inventory" / "part-0.txt").write_text("bucket/a/b\nbucket/a/c\nbucket/d\n")
    (tmp_path / "example.py").write_text(block)
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
