"""The Python examples of README and of the pages in docs/, each run alone, as
a reader would paste one into a file of its own and run it, in a directory
that holds the files it reads."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [CHECKOUT / "README.md", *sorted((CHECKOUT / "docs").glob("*.md"))]
# A block may be indented, as in a list item: its fences and lines alike.
BLOCK = re.compile(r"^( *)```python\n(.*?)^\1```$", re.DOTALL | re.MULTILINE)
BLOCKS = [(page.relative_to(CHECKOUT), textwrap.dedent(block))
          for page in PAGES for _, block in BLOCK.findall(page.read_text())]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(CHECKOUT)))
def test_every_python_block_of_a_page_is_found(page):
    # An example that the pattern misses would go untested.
    text = page.read_text()
    assert len(BLOCK.findall(text)) == text.count("```python")


# Under tools/check's leak detection, numpy's objects left at exit would fail
# the Dask example, as they would test_dask.py.
LEAK_CHECKED = "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", "")


@pytest.mark.parametrize("block", [
    pytest.param(block, id=f"{page} block {number}: {block.splitlines()[0]}",
                 marks=[pytest.mark.skipif("dask" in block and LEAK_CHECKED, reason="numpy leaks at exit")])
    for number, (page, block) in enumerate(BLOCKS, 1)
])
def test_each_python_example_runs_alone(tmp_path, block):
    (tmp_path / "listing.txt").write_bytes(b"usr/bin/env\nusr/lib/libc.so\n")
    (tmp_path / "inventory").mkdir()
    (tmp_path / "inventory" / "part-0.txt").write_text("bucket/a/b\nbucket/a/c\nbucket/d\n")
    (tmp_path / "example.py").write_text(block)
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
