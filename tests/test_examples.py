"""The API example of examples/, run as a reader of the README would run it."""

import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_new_paths_lists_what_the_new_listing_adds(tmp_path):
    (tmp_path / "old").write_bytes(b"usr/bin/env\nusr/lib/libc.so\n")
    (tmp_path / "new").write_bytes(b"usr/bin/env\nusr/lib/libc.so\nusr/lib/x/\xff.so\nusr/sbin/init\n")
    done = subprocess.run([sys.executable, str(EXAMPLES / "new_paths.py"), "old", "new"],
                          cwd=tmp_path, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"usr/lib/x\nusr/lib/x/\xff.so\nusr/sbin\nusr/sbin/init\n"


def test_new_paths_names_its_usage():
    done = subprocess.run([sys.executable, str(EXAMPLES / "new_paths.py"), "one"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr == "usage: new_paths.py OLD NEW\n"
