"""Prints every path that one listing implies and another does not.

    python examples/new_paths.py OLD NEW

OLD and NEW hold one path a line, such as two runs of `find` or the file lists
of two releases. The output is every path, directories included, that NEW
implies and OLD does not, sorted bytewise. insert_lines() takes a whole
listing without a Python object per path; join_unique_paths() gives every
implied path back as bytes, whether or not it is UTF-8.
"""

import sys

import pathtrie


def implied_paths(listing: str) -> set[bytes]:
    trie = pathtrie.PathTrie()
    with open(listing, "rb") as file:
        trie.insert_lines(file.read())
    return set(trie.join_unique_paths().split(b"\n")[:-1])


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit("usage: new_paths.py OLD NEW")
    old, new = sys.argv[1:]
    for path in sorted(implied_paths(new) - implied_paths(old)):
        sys.stdout.buffer.write(path + b"\n")


if __name__ == "__main__":
    main()
