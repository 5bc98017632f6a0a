"""pathtrie: print every distinct path that a listing of paths implies.

Reads paths, one per line (or NUL-separated with -0), from the FILEs given or
from standard input ('-'), and prints each distinct path they imply once:
'a/b/c' gives 'a', 'a/b' and 'a/b/c'. Without FILE it lists the files of the
running interpreter's standard library and uses that.

Paths are read as bytes, so names that are not UTF-8 survive: --lazy writes
them out as their raw bytes and says how many there were; the default listing
cannot hold them and stops with an error that names the first one.

Exit status: 0 on success, 1 for a path that is not UTF-8 (without --lazy),
2 for bad usage or an input that cannot be read.
"""

import argparse
import os
import sys
import sysconfig
import time
from collections.abc import Iterator
from typing import BinaryIO

import _pathtrie

PROGRESS_EVERY = 100_000


def interpreter_listing() -> Iterator[bytes]:
    """Yields the path of every file below the interpreter's standard library, as bytes."""
    for directory, _, files in os.walk(os.fsencode(sysconfig.get_path("stdlib"))):
        for name in files:
            yield os.path.join(directory, name)


def records(stream: BinaryIO, separator: bytes) -> Iterator[bytes]:
    """Yields the records of a binary stream: its pieces between separators,
    without them; a final separator ends the last record."""
    pending = b""
    while chunk := stream.read(1 << 20):
        pieces = (pending + chunk).split(separator)
        pending = pieces.pop()
        yield from pieces
    if pending:
        yield pending


def listing_records(path: str, separator: bytes) -> Iterator[bytes]:
    if path == "-":
        yield from records(sys.stdin.buffer, separator)
        return
    with open(path, "rb") as stream:
        yield from records(stream, separator)


def peak_memory_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Progress:
    """Counts the paths read and, when standard error is a terminal, shows the
    count there as it grows."""

    def __init__(self) -> None:
        self.count = 0
        self.shown = sys.stderr.isatty()

    def step(self) -> None:
        self.count += 1
        if self.shown and self.count % PROGRESS_EVERY == 0:
            print(f"\rread {self.count:,} paths", end="", file=sys.stderr, flush=True)

    def done(self) -> None:
        if self.shown and self.count >= PROGRESS_EVERY:
            print(f"\rread {self.count:,} paths", file=sys.stderr, flush=True)


def parse_arguments(argv: list[str] | None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    parser = argparse.ArgumentParser(
        prog="pathtrie", description=__doc__.split("\n\n")[1],
        epilog="Example: find / -xdev -print0 | pathtrie -0 - --summary")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="listings to read; '-' for standard input")
    parser.add_argument("-0", "--null", action="store_true",
                        help="input records and output paths end with NUL instead of newline")
    parser.add_argument("--lazy", action="store_true",
                        help="stream the paths through the trie's iterator, which also "
                             "resolves '..' against the path above it")
    parser.add_argument("--summary", action="store_true",
                        help="print counts, the time taken and the peak memory instead of the paths")
    return parser, parser.parse_args(argv)


def fill(trie: _pathtrie.PathTrie, arguments: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """Inserts every input path; returns the number read."""
    separator = b"\0" if arguments.null else b"\n"
    progress = Progress()
    sources = arguments.files or [None]
    for source in sources:
        try:
            paths = interpreter_listing() if source is None else listing_records(source, separator)
            for path in paths:
                if not arguments.null:
                    path = path.removesuffix(b"\r")
                trie.insert(path)
                progress.step()
        except OSError as error:
            parser.exit(2, f"{parser.prog}: cannot read {source}: {error.strerror}\n")
    progress.done()
    return progress.count


def write_paths(trie: _pathtrie.PathTrie, arguments: argparse.Namespace, output: BinaryIO | None,
                parser: argparse.ArgumentParser) -> tuple[int, int]:
    """Writes the unique paths; returns (paths written, paths not UTF-8)."""
    end = b"\0" if arguments.null else b"\n"
    if not arguments.lazy:
        try:
            paths = trie.get_all_unique_paths()
        except UnicodeDecodeError as error:
            parser.exit(1, f"{parser.prog}: a path is not UTF-8: {error.object!r} "
                           f"({error.reason}); --lazy writes such paths as raw bytes\n")
        if output is not None:
            for path in paths:
                output.write(path.encode() + end)
        return len(paths), 0
    written = undecodable = 0
    iterator = iter(trie)
    while True:
        try:
            data = next(iterator).encode()
        except UnicodeDecodeError as error:
            data = error.object
            undecodable += 1
        except StopIteration:
            return written, undecodable
        written += 1
        if output is not None:
            output.write(data + end)


def main(argv: list[str] | None = None) -> int:
    parser, arguments = parse_arguments(argv)
    started = time.perf_counter()
    trie = _pathtrie.PathTrie()
    read = fill(trie, arguments, parser)
    output = None if arguments.summary else sys.stdout.buffer
    try:
        written, undecodable = write_paths(trie, arguments, output, parser)
        if output is not None:
            output.flush()
    except BrokenPipeError:
        # The reader went away (as `| head` does): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    elapsed = time.perf_counter() - started
    if undecodable:
        print(f"{parser.prog}: {undecodable} paths were not UTF-8 and were written as raw bytes",
              file=sys.stderr)
    if arguments.summary:
        for label, value in (("input paths", read),
                             ("paths yielded" if arguments.lazy else "unique paths", written),
                             ("time taken", f"{elapsed:.3f} s"),
                             ("peak memory", f"{peak_memory_mib():.1f} MiB")):
            print(f"{label + ':':15}{value}")
    return 0
