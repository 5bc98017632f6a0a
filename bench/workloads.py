"""The listings that the benchmarks run on, as files of one path a line (UTF-8).

- Debian's listing: every file path of the main archive for amd64, from the
  contents index that apt-file fetches, in the order it is published (sorted)
  or shuffled with a fixed seed. About 2 million paths, 2.2 million unique.
- The listing of Debian's architecture-independent packages, as published:
  about 6.2 million paths.
- The union of both, sorted in UTF-8 byte order or shuffled: about 8.2 million
  paths.
- The head of the shuffled listing: its first lines, or its whole lines
  within a number of bytes.
- Paths crafted to collide under CRC-32: the architecture-independent listing
  with every name replaced by one of the same length (longer only where no
  such name is left) chosen so that every path and every path it implies has
  zlib.crc32 divisible by 8, as anyone can make them without a key; beside it,
  the same tree with names drawn at random, of the same lengths.
- A synthetic listing of any size, made deterministically and shaped like a
  package archive, with about 1.15 unique paths per path.

Each file is made once under the given directory and made again only when what
it is made from is newer: the contents index for Debian's listing, this file
for the others.

Also what the benchmarks on Debian's listings alone (bench/jobs.py,
bench/scale_out.py) share: their arguments as bench/run passes them, the
listings made in a child of their own, whether DuckDB can run, and how the
results are written.
"""

import argparse
import glob
import json
import random
import shutil
import string
import subprocess
import sys
import zlib
from pathlib import Path

SEED = 20260101

# Where apt keeps the indices it fetched; apt-file adds the contents indexes,
# of amd64's packages and of the architecture-independent ones ("all").
CONTENTS_INDEX = "/var/lib/apt/lists/*_forky_main_Contents-{architecture}.lz4"

# Hot top directories and their weights, like those of a package archive.
TOPS = ("usr/share", "usr/lib", "usr/lib/python3/dist-packages", "usr/include",
        "usr/bin", "etc", "var/lib", "opt")
TOP_WEIGHTS = (40, 30, 10, 8, 5, 3, 2, 2)
NAME_CHARACTERS = string.ascii_lowercase + string.digits + "-_"
EXTENSIONS = ("so", "py", "h", "gz", "html", "png", "svg", "mo", "json", "txt", "1.gz", "pm")
# The share of paths that add a directory of their own, which is about the share
# of unique paths beyond one per path.
NEW_DIRECTORY = 0.15
MAX_DIRECTORY_DEPTH = 9


def read_paths(file):
    """Returns the paths of a listing file as a list of str."""
    # Line by line, so that reading weighs no more than the list it makes.
    with open(file, encoding="utf-8", newline="\n") as stream:
        return [line.removesuffix("\n") for line in stream]


def write_paths(file, paths):
    """Writes a listing file at once, so that no half-written one is left behind."""
    partial = file.with_name(file.name + ".partial")
    with open(partial, "w", encoding="utf-8", newline="\n") as stream:
        for path in paths:
            stream.write(path)
            stream.write("\n")
    partial.replace(file)


def is_fresh(file, *sources):
    """Tells whether `file` exists and is newer than every one of `sources`."""
    return file.exists() and all(file.stat().st_mtime > source.stat().st_mtime for source in sources)


def contents_index(architecture="amd64"):
    """Returns the contents index of an architecture's packages ("all" for the
    architecture-independent ones), running apt-file update first if it is
    missing."""
    pattern = CONTENTS_INDEX.format(architecture=architecture)
    found = glob.glob(pattern)
    if not found:
        print("workloads: fetching the contents indexes with apt-file update", file=sys.stderr)
        subprocess.run(["apt-file", "update"], check=True, stdout=sys.stderr)
        found = glob.glob(pattern)
        if not found:
            sys.exit(f"workloads: apt-file update left no index matching {pattern}")
    return Path(found[0])


def published_paths(index):
    """Yields the paths of the contents index in its order.

    Each line is a path, blanks, then the sections and packages holding it
    (without blanks); a path may hold blanks itself, so it ends at the last
    run of blanks.
    """
    with subprocess.Popen(["/usr/lib/apt/apt-helper", "cat-file", str(index)],
                          stdout=subprocess.PIPE) as helper:
        for line in helper.stdout:
            yield line.rstrip(b"\n").rsplit(None, 1)[0].decode("utf-8")
    if helper.returncode != 0:
        sys.exit(f"workloads: apt-helper could not read {index}")


def listing_file(directory):
    """Returns the file of Debian's listing as published, extracting it if needed."""
    return published_listing_file(directory, "amd64", "debian-paths.txt")


def shuffled_listing_file(directory):
    """Returns the file of Debian's listing shuffled with the fixed seed."""
    return shuffled_file(listing_file(directory), directory / "debian-paths-shuffled.txt")


def published_listing_file(directory, architecture, name):
    """Returns the file `name` in `directory` of the paths of an architecture's
    contents index as published (sorted), extracting it if needed."""
    index = contents_index(architecture)
    file = directory / name
    if not is_fresh(file, index):
        print(f"workloads: extracting the paths of {index.name}", file=sys.stderr)
        write_paths(file, published_paths(index))
    return file


def shuffled_file(published, file):
    """Returns `file`, the paths of the listing file `published` shuffled with
    the fixed seed, making it if needed."""
    if not is_fresh(file, published, Path(__file__)):
        paths = read_paths(published)
        random.Random(SEED).shuffle(paths)
        write_paths(file, paths)
    return file


def line_count(file):
    """The number of lines of a file, read a block at a time."""
    with open(file, "rb") as stream:
        return sum(block.count(b"\n") for block in iter(lambda: stream.read(1 << 20), b""))


def synthetic(count, seed=SEED):
    """Returns `count` paths shaped like a package archive's, the same for a seed.

    A few hot top directories hold thousands of package directories (more for
    larger listings); each path names a file of 5 to 30 characters in a
    directory picked at random, and one path in about seven first adds a new
    subdirectory there. Paths have 3 to 10 components and come in no order.
    """
    rng = random.Random(seed)

    def name(shortest, longest):
        return "".join(rng.choices(NAME_CHARACTERS, k=rng.randint(shortest, longest)))

    def file_name():
        extension = rng.choice(EXTENSIONS)
        return f"{name(max(1, 4 - len(extension)), 29 - len(extension))}.{extension}"

    directories = [(f"{top}/{name(3, 20)}", top.count("/") + 2)
                   for top in rng.choices(TOPS, TOP_WEIGHTS, k=max(2000, count // 300))]
    paths = []
    for _ in range(count):
        directory, depth = rng.choice(directories)
        if depth < MAX_DIRECTORY_DEPTH and rng.random() < NEW_DIRECTORY:
            directory, depth = f"{directory}/{name(2, 12)}", depth + 1
            directories.append((directory, depth))
        paths.append(f"{directory}/{file_name()}")
    return paths


def synthetic_file(directory, count):
    """Returns the file of the synthetic listing of `count` paths, making it if needed."""
    file = directory / f"synthetic-{count}.txt"
    if not is_fresh(file, Path(__file__)):
        print(f"workloads: making {count} synthetic paths", file=sys.stderr)
        write_paths(file, synthetic(count))
    return file


def all_architectures_listing_file(directory):
    """Returns the file of the architecture-independent packages' listing as
    published (sorted; about 6.2 million paths), extracting it if needed."""
    return published_listing_file(directory, "all", "debian-all-paths.txt")


def union_listing_file(directory):
    """Returns the file of every path of both contents indexes, amd64's and the
    architecture-independent one (about 8.2 million paths), sorted in UTF-8
    byte order as an object store lists its keys, making it if needed."""
    indexes = (contents_index(), contents_index("all"))
    file = directory / "debian-union-paths.txt"
    if not is_fresh(file, *indexes, Path(__file__)):
        print("workloads: extracting and sorting the paths of both contents indexes",
              file=sys.stderr)
        # Code point order of str is the byte order of its UTF-8 form.
        write_paths(file, sorted(path for index in indexes for path in published_paths(index)))
    return file


def union_shuffled_listing_file(directory):
    """Returns the file of the paths of both contents indexes shuffled with the fixed seed."""
    return shuffled_file(union_listing_file(directory), directory / "debian-union-paths-shuffled.txt")


def shuffled_head_file(directory, *, lines=None, size=None):
    """Returns the file of the first `lines` lines of the shuffled amd64
    listing, or of its whole lines within its first `size` bytes, making it if
    needed."""
    shuffled = shuffled_listing_file(directory)
    file = directory / f"debian-paths-shuffled-{lines}-lines.txt" if size is None \
        else directory / f"debian-paths-shuffled-{size}-bytes.txt"
    if not is_fresh(file, shuffled, Path(__file__)):
        with open(shuffled, "rb") as stream:
            head = [stream.readline() for _ in range(lines)] if size is None \
                else stream.read(size).splitlines(keepends=True)
        partial = file.with_name(file.name + ".partial")
        partial.write_bytes(b"".join(line for line in head if line.endswith(b"\n")))
        partial.replace(file)
    return file


# Crafted paths have zlib.crc32 divisible by this: a split into this many
# buckets (or a divisor of it) by CRC-32 puts every one of them in bucket 0.
CRC_BUCKETS = 8
# Crafted and random names: printable ASCII but the blank and '/'.
NAME_BYTES = bytes(byte for byte in range(0x21, 0x7F) if byte != ord("/"))
# Candidates tried for a name of one length before it is made a byte longer.
NAME_TRIES = 64


def crc_colliding_files(directory):
    """Returns (crafted, random): the files of the crafted paths and of the
    same tree with random names, making them if needed."""
    source = all_architectures_listing_file(directory)
    files = directory / "crc-colliding-paths.txt", directory / "crc-colliding-random-paths.txt"
    if not all(is_fresh(file, source, Path(__file__)) for file in files):
        print("workloads: crafting CRC-32 collisions in the shape of the architecture-independent "
              "listing", file=sys.stderr)
        partials = [file.with_name(file.name + ".partial") for file in files]
        with open(source, "rb") as lines, open(partials[0], "wb") as crafted, \
                open(partials[1], "wb") as control:
            for crafted_path, control_path in crc_colliding_paths(lines):
                crafted.write(crafted_path)
                control.write(control_path)
        for partial, file in zip(partials, files):
            partial.replace(file)
    return files


class _Directory:
    """A directory of the tree being renamed: its name in the source, its
    path (with a trailing '/') in both listings, the CRC-32 of its crafted
    path, and its children's names."""

    def __init__(self, name, crafted, control, crc):
        self.name, self.crafted, self.control, self.crc = name, crafted, control, crc
        self.children = {}  # source name: (crafted name, random name)
        self.crafted_names, self.control_names = set(), set()


def crc_colliding_paths(lines):
    """Yields (crafted, random) lines for the lines of a listing sorted in
    byte order: the paths under a directory are then one run of lines, so
    only the directories of the current line need their children's names."""
    rng = random.Random(SEED)
    table = bytes(NAME_BYTES[byte % len(NAME_BYTES)] for byte in range(256))
    pool, used = b"", 0

    def drawn(length):
        nonlocal pool, used
        if used + length > len(pool):
            pool, used = rng.randbytes(1 << 20).translate(table), 0
        used += length
        return pool[used - length:used]

    def fresh(length, names, crc=None):
        while True:
            for _ in range(NAME_TRIES):
                name = drawn(length)
                if name not in names and name.strip(b".") \
                        and (crc is None or zlib.crc32(name, crc) % CRC_BUCKETS == 0):
                    names.add(name)
                    return name
            length += 1

    def child(parent, name):
        if name not in parent.children:
            crafted = fresh(len(name), parent.crafted_names, parent.crc)
            parent.children[name] = crafted, fresh(len(crafted), parent.control_names)
        return parent.children[name]

    stack, previous = [_Directory(b"", b"", b"", 0)], b""
    for line in lines:
        if line < previous:
            sys.exit(f"workloads: the listing is not sorted in byte order at {line!r}")
        previous = line
        *directories, leaf = line.removesuffix(b"\n").split(b"/")
        depth = 0
        while depth < min(len(directories), len(stack) - 1) and stack[depth + 1].name == directories[depth]:
            depth += 1
        del stack[depth + 1:]
        for name in directories[depth:]:
            parent = stack[-1]
            crafted, control = child(parent, name)
            stack.append(_Directory(name, parent.crafted + crafted + b"/", parent.control + control + b"/",
                                    zlib.crc32(crafted + b"/", parent.crc)))
        crafted, control = child(stack[-1], leaf)
        yield stack[-1].crafted + crafted + b"\n", stack[-1].control + control + b"\n"


def parse_real_arguments(parser, program, make_listings):
    """Parses the arguments of a benchmark that runs on Debian's listings alone
    (its parser has --quick and --runs): with --skip-real and --skip-synthetic,
    as bench/run passes them to every benchmark, and the hidden --make-listings
    of make_listings_apart(), which calls make_listings(args) and returns.

    Returns (args, rounds): --runs, by default 3 and 1 with --quick; rounds is
    None when there is nothing to run (--make-listings or --skip-real).
    """
    parser.add_argument("--skip-real", action="store_true",
                        help="leave out Debian's listings, so run nothing: they are the only ones")
    parser.add_argument("--skip-synthetic", action="store_true",
                        help="accepted for bench/run; no synthetic listing runs here")
    parser.add_argument("--make-listings", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_listings:
        make_listings(args)
        return args, None
    if args.skip_real:
        print(f"{program}: nothing to run without Debian's listings (--skip-real)", file=sys.stderr)
        return args, None
    rounds = args.runs if args.runs is not None else 1 if args.quick else 3
    if rounds < 1:
        parser.error("--runs must be at least 1")
    return args, rounds


def make_listings_apart(script, *arguments):
    """Makes the listings, if needed, in a child: `script --make-listings
    ARGUMENTS`. Making the union takes about a GiB, which every child started
    later from the benchmark's own process would report as its own peak, as a
    peak read by wait4() counts the resident set it had before its exec."""
    subprocess.run([sys.executable, str(script), "--make-listings", *arguments], check=True)


def duckdb_ready(directory):
    """None if DuckDB can run from `directory` (build/bench/duckdb, where
    bench/run installs npm's @duckdb/node-api), else why not."""
    if shutil.which("node") is None:
        return "Node.js is not installed"
    if not (directory / "node_modules" / "@duckdb" / "node-api").is_dir():
        return ("npm's @duckdb/node-api is not in build/bench/duckdb (bench/run installs it "
                "with the caller's npm, which was missing or failed)")
    return None


def write_report(directory, name, raw, text):
    """Writes a benchmark's results into `directory`: every measure as
    NAME.json, the tables as NAME.md; prints the tables too."""
    (directory / f"{name}.json").write_text(json.dumps(raw, indent=1))
    (directory / f"{name}.md").write_text(text)
    print(text)
