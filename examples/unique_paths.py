"""Print every distinct path implied by a file listing, one per line.

The listing holds one path per line, read from FILE or from standard input
('-'). Without FILE the program lists every file of the running interpreter's
standard library and uses that. Paths are read as bytes and inserted unchanged.
"""

import argparse
import os
import sys
import sysconfig
import time

import _pathtrie


def interpreter_listing():
    """Yields the path of every file below the interpreter's standard library, as bytes."""
    for directory, _, files in os.walk(os.fsencode(sysconfig.get_path("stdlib"))):
        for name in files:
            yield os.path.join(directory, name)


def read_listing(stream):
    """Yields the lines of a binary stream without their line ends."""
    for line in stream:
        yield line.rstrip(b"\r\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", nargs="?", help="the listing; '-' for standard input")
    parser.add_argument("--summary", action="store_true",
                        help="print counts and the time taken instead of the paths")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    trie = _pathtrie.PathTrie()
    inserted = 0
    try:
        if args.file is None:
            source = "the interpreter's standard library"
            paths = interpreter_listing()
            for path in paths:
                trie.insert(path)
                inserted += 1
        else:
            source = "standard input" if args.file == "-" else args.file
            with (open(sys.stdin.fileno(), "rb", closefd=False) if args.file == "-"
                  else open(args.file, "rb")) as stream:
                for path in read_listing(stream):
                    trie.insert(path)
                    inserted += 1
    except OSError as error:
        parser.exit(1, f"{parser.prog}: cannot read {source}: {error.strerror}\n")
    try:
        unique = trie.get_all_unique_paths()
    except UnicodeDecodeError as error:
        parser.exit(1, f"{parser.prog}: {source} holds a path that is not UTF-8 ({error.reason})\n")
    elapsed = time.perf_counter() - started

    if args.summary:
        print(f"source:       {source}")
        print(f"input paths:  {inserted}")
        print(f"unique paths: {len(unique)}")
        print(f"time taken:   {elapsed:.3f} s")
    else:
        sys.stdout.write("\n".join(unique))
        if unique:
            sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
