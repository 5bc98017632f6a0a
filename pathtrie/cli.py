"""pathtrie: print every distinct path that a listing of paths implies.

Reads paths, one per line (or NUL-separated with -0), from the FILEs given or
from standard input ('-', or no FILE at all), and prints each distinct path
they imply once, one per line (or NUL-terminated with -z): 'a/b/c' gives 'a',
'a/b' and 'a/b/c'.

Input compressed with gzip, bzip2, xz or zstd, told by its first bytes, is
read as the listing it holds, a chunk at a time and stream after stream;
--no-decompress reads every input as plain paths.

Paths are read and written as bytes, so names that are not UTF-8 come out as
they went in; --lazy also says how many there were.

Exit status: 0 on success, 1 if standard output cannot be written, memory
runs out or a name is 4 GiB or longer, 2 for bad usage or an input that
cannot be read or is refused (NUL bytes without -0, a path longer than
--max-length, a compressed stream that is corrupt or cut short, or followed
by bytes that are not another stream). When the reader of the output goes
away (as `| head` does), the command ends quietly, killed by SIGPIPE as
other filters are: status 141 in the shell. Interrupted (Ctrl-C), it ends
quietly too, killed by SIGINT: status 130.
"""

import argparse
import errno
import io
import os
import re
import signal
import sys
import threading
import time
from collections.abc import Buffer, Callable, Iterator
from typing import BinaryIO, TextIO

import _pathtrie
import pathtrie
from pathtrie.decompress import HEAD_BYTES, Decompressed, Readable, Refused, format_of

PROGRESS_EVERY = 100_000
# Inputs are read into one buffer and its whole records inserted a buffer at a
# time, so that memory holds the trie and the buffer, and no Python object per
# path. The buffer starts at FIRST_BUFFER_BYTES and doubles with each insertion
# up to LAST_BUFFER_BYTES: a small input is read in small pieces, and a large
# one goes in through calls large enough for insert_lines to group their paths
# by directory (on a shuffled listing of 2 M paths the command took 0.77 times
# as long as with 1 MiB calls, from a file or a pipe). Two buffers, reused in
# turn (one read while the other's records go in), spare the first touch of
# fresh pages that a new chunk for each read costs: with a new 64 MiB chunk a
# read, a sorted listing took 1.2 to 1.4 times as long.
FIRST_BUFFER_BYTES = 1 << 20
LAST_BUFFER_BYTES = 16 << 20
# Standard output's buffer: the iterator's paths go out in writes of this size.
OUTPUT_BUFFER_BYTES = 1 << 20
# Four times the longest path Linux takes in a system call.
DEFAULT_MAX_LENGTH = 16_384


class Progress:
    """Counts the paths read and, when standard error is a terminal, shows the
    count there each time it passes a multiple of PROGRESS_EVERY."""

    def __init__(self) -> None:
        self.count = 0
        self.shown = sys.stderr.isatty()

    def add(self, paths: int) -> None:
        before, self.count = self.count, self.count + paths
        if self.shown and before // PROGRESS_EVERY < self.count // PROGRESS_EVERY:
            print(f"\rread {self.count:,} paths", end="", file=sys.stderr, flush=True)

    def done(self) -> None:
        if self.shown and self.count >= PROGRESS_EVERY:
            print(f"\rread {self.count:,} paths", file=sys.stderr, flush=True)


class Stopwatch:
    """Adds up the time spent in the `with` blocks that it times."""

    def __init__(self) -> None:
        self.seconds = 0.0
        self.started = 0.0

    def __enter__(self) -> None:
        self.started = time.perf_counter()

    def __exit__(self, *_: object) -> None:
        self.seconds += time.perf_counter() - self.started


class Failed(Exception):
    """A run that ends with the message, one line on standard error, and the status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


class NameTooLong(Exception):
    """A name of 4 GiB or more, which no trie holds."""


class Replayed(io.RawIOBase):
    """An unbuffered input stream whose first bytes, read to tell its format,
    are read again first. If the stream ended while they were read, it has
    ended for good: a terminal gives one end of file for each Ctrl-D, and the
    user typed one."""

    def __init__(self, head: bytes, ended: bool, stream: io.RawIOBase) -> None:
        super().__init__()
        self.head = head
        self.ended = ended
        self.stream = stream

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Buffer, /) -> int | None:
        if not self.head:
            return 0 if self.ended else self.stream.readinto(buffer)
        with memoryview(buffer) as view:
            size = min(len(view), len(self.head))
            view[:size] = self.head[:size]
        self.head = self.head[size:]
        return size


def listing(stream: io.RawIOBase, reading: Stopwatch, decompress: bool) -> Readable:
    """What an input stream holds: a listing, or one compressed with gzip,
    bzip2, xz or zstd, told by its first bytes unless not to `decompress`."""
    head = b""
    ended = False
    with reading:
        while len(head) < HEAD_BYTES:
            more = stream.read(HEAD_BYTES - len(head))
            if not more:
                ended = True
                break
            head += more
    replayed = Replayed(head, ended, stream)
    # Listings travel compressed: such an input is read as the listing it
    # holds, not refused for the NUL bytes of its compressed form.
    name = format_of(head, ended) if decompress else None
    return replayed if name is None else Decompressed(replayed, name)


class Behind:
    """Runs one insertion at a time on a thread of its own, behind the reading
    of the next buffer: insert_lines lets the GIL go, so that reading and
    decompressing the input overlap the trie's work."""

    def __init__(self) -> None:
        self.thread: threading.Thread | None = None
        self.failure: BaseException | None = None

    def start(self, insert: Callable[..., None], *arguments: object) -> None:
        """Starts insert(*arguments) once the insertion before it is done."""
        self.wait()

        def run() -> None:
            try:
                insert(*arguments)
            except BaseException as error:
                self.failure = error

        thread = threading.Thread(target=run, name="pathtrie insertion")
        try:
            thread.start()
        except RuntimeError:
            # No thread to be had (its stack is memory too): the insertion
            # runs here, as the reading waits for it.
            run()
            return
        self.thread = thread

    def wait(self) -> None:
        """Waits for the insertion; raises what it raised."""
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        if self.failure is not None:
            failure, self.failure = self.failure, None
            raise failure


class Reader:
    """Cuts one input into chunks of whole records, and refuses an input that
    holds the other separator or a record longer than the limit: a record of
    N bytes can add N/2 paths of up to N bytes each to the listing."""

    def __init__(self, separator: bytes, limit: int, progress: Progress, reading: Stopwatch) -> None:
        self.separator = separator
        self.limit = limit
        self.progress = progress
        self.reading = reading
        self.records = 0

    def chunks(self, stream: Readable) -> Iterator[Buffer]:
        """The records of a binary stream, a chunk of whole records at a time;
        a final separator ends the last record. The chunks lie in two buffers
        in turn: one stays as it is until the chunk after next is asked for,
        so that its records can go in while the next chunk is read."""
        buffer = bytearray(FIRST_BUFFER_BYTES)
        # The buffer before, whose records may still be going in.
        spare = bytearray()
        filled = 0
        # Where the record that the bytes read so far have begun and not ended
        # starts. Reading stays linear in the input however long a record is:
        # each byte is searched for separators once and moved to the front of
        # the buffer at most once, never the whole record again for each read.
        record_start = 0
        while True:
            with self.reading:
                got = stream.readinto(memoryview(buffer)[filled:])
            if not got:
                break
            fresh, filled = filled, filled + got
            if self.separator == b"\n" and buffer.find(b"\0", fresh, filled) >= 0:
                raise Refused("input contains NUL bytes: did you mean -0?")
            last_separator = buffer.rfind(self.separator, fresh, filled)
            if last_separator >= 0:
                record_start = last_separator + 1
            # One byte more than the limit: the CR of a CRLF line whose LF is yet to come.
            if filled - record_start > self.limit + 1:
                raise self.too_long(self.records + buffer.count(self.separator, 0, record_start) + 1)
            if filled < len(buffer):
                continue  # a pipe gives a few KiB a read: read on until the buffer is full
            yield self.checked(buffer, record_start)
            # The unended record moves to the front of the other buffer, which
            # has room for more: twice as large as this one while that is below
            # its largest size, and twice the record when that is more.
            tail = buffer[record_start:filled]
            size = len(buffer)
            if size < max(LAST_BUFFER_BYTES, 2 * len(tail)):
                size = max(2 * len(tail), min(2 * size, LAST_BUFFER_BYTES))
            if len(spare) != size:
                spare = bytearray(size)
            buffer, spare = spare, buffer
            buffer[:len(tail)] = tail
            filled, record_start = len(tail), 0
        if filled:
            yield self.checked(buffer, filled)

    def checked(self, data: bytearray, end: int) -> Buffer:
        """The records of data[:end], counted, once each is known to be no
        longer than the limit."""
        chunk: Buffer = memoryview(data)[:end]
        if self.separator == b"\n" and data.find(b"\r", 0, end) >= 0:
            # Lines that end with CRLF, as written on Windows: the CR belongs to no name.
            data = data[:end].replace(b"\r\n", b"\n").removesuffix(b"\r")
            end = len(data)
            chunk = data
        # Each step passes at least one whole record and, over two steps, more
        # than `limit` bytes: a few steps of C code a buffer.
        start = 0
        while end - start > self.limit:
            cut = data.rfind(self.separator, start, start + self.limit + 1)
            if cut < 0:
                raise self.too_long(self.records + data.count(self.separator, 0, start) + 1)
            start = cut + 1
        records = data.count(self.separator, 0, end) + (end > 0 and data[end - 1] != self.separator[0])
        self.records += records
        self.progress.add(records)
        return chunk

    def too_long(self, record: int) -> Refused:
        if self.separator == b"\0" and record == 1:
            return Refused(f"no NUL byte in the first {self.limit:,} bytes: did you mean to leave out -0? "
                           "(--max-length allows longer paths)")
        return Refused(f"path {record:,} is longer than {self.limit:,} bytes "
                       "(--max-length allows longer paths)")


class Inputs:
    """The chunks of every input in turn (chunks()), the name of the one being
    read, and whether all have been read."""

    def __init__(self, arguments: argparse.Namespace, parser: argparse.ArgumentParser, reading: Stopwatch) -> None:
        self.arguments = arguments
        self.parser = parser
        self.reading = reading
        self.progress = Progress()
        self.separator = b"\0" if arguments.null else b"\n"
        self.name = ""
        self.ended = False

    def chunks(self) -> Iterator[Buffer]:
        """Exits with status 2 on an input that cannot be read or is refused."""
        parser = self.parser
        for source in self.arguments.files or ["-"]:
            self.name = "standard input" if source == "-" else source
            try:
                # Unbuffered: each read returns what one system call gives, up to a chunk.
                with open(0 if source == "-" else source, "rb", buffering=0, closefd=source != "-") as stream:
                    yield from Reader(self.separator, self.arguments.max_length, self.progress, self.reading).chunks(
                        listing(stream, self.reading, not self.arguments.no_decompress))
            except OSError as error:
                self.progress.done()
                parser.exit(2, f"{parser.prog}: cannot read {self.name}: {error.strerror}\n")
            except Refused as error:
                self.progress.done()
                parser.exit(2, f"{parser.prog}: {self.name}: {error}\n")
        self.progress.done()
        self.ended = True


def peak_memory_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def byte_count(text: str) -> int:
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"not a number of bytes above 0: {text!r}")
    return int(text)


def job_count(text: str) -> int:
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"not a number of threads above 0: {text!r}")
    return int(text)


def parse_arguments(argv: list[str] | None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    # The help shows this module's docstring: its paragraphs but the first
    # describe the command, the last one (the exit statuses) ends the help.
    paragraphs = __doc__.strip().split("\n\n")
    parser = argparse.ArgumentParser(
        prog="pathtrie", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="\n\n".join(paragraphs[1:-1]),
        epilog=f"{paragraphs[-1]}\n\nExamples:\n  find / -xdev -print0 | pathtrie -0 --summary\n"
               "  git ls-files -z | pathtrie -0 > directories-and-files.txt")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="listings to read; '-' for standard input, which is read "
                             "when no FILE is given")
    parser.add_argument("-0", "--null", action="store_true",
                        help="input records end with NUL instead of newline (as from find "
                             "-print0 or git ls-files -z)")
    parser.add_argument("-z", "--print0", action="store_true",
                        help="end each output path with NUL instead of newline (as xargs -0 reads)")
    parser.add_argument("--no-decompress", action="store_true",
                        help="read every input as plain paths, also one whose first bytes look like "
                             "a compressed stream's")
    parser.add_argument("--max-length", type=byte_count, default=DEFAULT_MAX_LENGTH, metavar="BYTES",
                        help="refuse an input path longer than BYTES (default: %(default)s), which "
                             "can add BYTES/2 paths of up to BYTES each to the listing")
    order = parser.add_mutually_exclusive_group()
    order.add_argument("--sort", action="store_true",
                       help="write the paths sorted bytewise (as LC_ALL=C sort does) instead of in "
                            "the trie's own order")
    order.add_argument("--lazy", action="store_true",
                       help="stream the paths through the trie's iterator, which also "
                            "resolves '..' against the path above it")
    parser.add_argument("--dirs", action="store_true",
                        help="write only the paths that have a path below them: the directories "
                             "that the listing implies (what mkdir -p needs to make the tree "
                             "again); with --summary, count them")
    parser.add_argument("--summary", action="store_true",
                        help="print instead of the paths: the counts; the time taken by the trie's "
                             "own work (inserting, then counting or walking), apart from the time "
                             "spent reading the inputs (waiting for a pipe's writer included); "
                             "the peak memory")
    parser.add_argument("--jobs", type=job_count, metavar="N",
                        help="insert and list on N threads, each with a trie of its own (default: as many "
                             "as the CPUs this process may use); --jobs 1 uses one trie, as --lazy always does")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    return parser, parser.parse_args(with_joined_lengths(sys.argv[1:] if argv is None else argv))


def with_joined_lengths(words: list[str]) -> list[str]:
    """The words of a command line, each negative number given to --max-length
    joined to it ('--max-length=-5'), so that it is refused as a number of
    bytes."""
    # '-0' is an option, so argparse takes every word that looks like a
    # negative number for an option too: "--max-length -5" would answer
    # "expected one argument".
    joined: list[str] = []
    for word in words:
        if joined and joined[-1] == "--max-length" and "--" not in joined and re.match(r"-\.?\d", word):
            joined[-1] += f"={word}"
        else:
            joined.append(word)
    return joined


def package_version() -> str | None:
    """The version of the installed package or, run from a checkout, of the
    project; None if neither is known."""
    try:
        return pathtrie.__version__
    except AttributeError:
        import tomllib
        project = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml")
        try:
            with open(project, "rb") as stream:
                return str(tomllib.load(stream)["project"]["version"])
        except FileNotFoundError:
            return None


def fill(trie: _pathtrie.PathTrie, inputs: Inputs, working: Stopwatch) -> int:
    """Inserts every input path; returns the number read."""
    def insert(chunk: Buffer) -> None:
        with working:
            try:
                trie.insert_lines(chunk, inputs.separator)
            except ValueError:
                # With a separator of one byte, the only ValueError it raises.
                raise NameTooLong from None

    behind = Behind()
    try:
        try:
            for chunk in inputs.chunks():
                behind.start(insert, chunk)
        except BaseException:
            # An insertion of earlier records that failed fails the read first,
            # as it would have before these records were read.
            behind.wait()
            raise
        behind.wait()
    except NameTooLong:
        inputs.progress.done()
        raise Failed(f"{inputs.name}: a name of 4 GiB or more, longer than a trie holds") from None
    except MemoryError:
        inputs.progress.done()
        # Given back first, so that saying so needs no memory the trie holds.
        paths = trie.count_unique_paths()
        trie.clear()
        raise Failed(f"out of memory while inserting the paths of {inputs.name}, with {paths:,} "
                     "unique paths in the trie") from None
    return inputs.progress.count


def write_listing(trie: _pathtrie.PathTrie, arguments: argparse.Namespace, end: bytes, output: BinaryIO) -> None:
    """Writes the unique paths, or the directories among them, each followed by `end`."""
    # Sorted or sifted by the core, and written a block at a time as the trie
    # is walked: neither a Python object per path nor the whole listing at once.
    trie.write_paths(output, end, sort=arguments.sort, directories=arguments.dirs)


class Discard:
    """A binary file that takes every write and keeps nothing."""

    def write(self, data: bytes) -> int:
        return len(data)


def walk(trie: _pathtrie.PathTrie, end: bytes, output: BinaryIO | None) -> tuple[int, int]:
    """Writes each path that the trie's iterator yields, if there is an
    output; returns (paths yielded, paths not UTF-8 among them)."""
    yielded = undecodable = 0
    iterator = iter(trie)
    while True:
        try:
            data = next(iterator).encode()
        except UnicodeDecodeError as error:
            data = error.object
            undecodable += 1
        except StopIteration:
            return yielded, undecodable
        yielded += 1
        if output is not None:
            output.write(data + end)


def run(argv: list[str] | None) -> int:
    parser, arguments = parse_arguments(argv)
    if arguments.version:
        version = package_version()
        if version is None:
            parser.exit(2, f"{parser.prog}: the version is unknown: the package is not installed\n")
        print(f"{parser.prog} {version}")
        return 0
    # The iterator says nothing of a path's children.
    if arguments.dirs and arguments.lazy:
        parser.error("argument --dirs: not allowed with argument --lazy")
    # A filter reads its standard input when given no file, unless that is a
    # terminal, where the user would wait for a listing they never meant to type.
    if not arguments.files and os.isatty(0):
        parser.error("no FILE given, and standard input is a terminal: "
                     "name a listing, pipe one in, or give '-' to type paths")
    if sys.stdout is None:
        raise OSError(errno.EBADF, "it is closed")
    reading, working = Stopwatch(), Stopwatch()
    inputs = Inputs(arguments, parser, reading)
    jobs = arguments.jobs or os.process_cpu_count() or 1
    if jobs > 1 and not arguments.lazy:
        run_jobs(arguments, inputs, jobs, reading, working)
        return 0
    trie = _pathtrie.PathTrie()
    read = fill(trie, inputs, working)
    try:
        if arguments.summary:
            summarize(trie, arguments, read, reading, working)
        else:
            write(trie, arguments, parser.prog)
    except MemoryError:
        paths = trie.count_unique_paths()
        trie.clear()
        if arguments.summary:
            raise Failed(f"out of memory while counting the {paths:,} unique paths") from None
        # What needs no whole listing in memory.
        instead = "--summary counts them" if arguments.dirs or arguments.lazy else \
            "--lazy writes them in little memory, --summary counts them"
        raise Failed(f"out of memory while writing the listing of {paths:,} unique paths ({instead})") from None
    return 0


def run_jobs(arguments: argparse.Namespace, inputs: Inputs, jobs: int, reading: Stopwatch,
             working: Stopwatch) -> None:
    """Inserts the inputs' paths on `jobs` threads, each into a trie of its
    own, and writes or counts the unique paths of them all."""
    end = b"\0" if arguments.print0 else b"\n"
    output = None if arguments.summary else sys.stdout.buffer
    started = time.perf_counter()
    try:
        found = pathtrie.unique_paths_of(inputs.chunks(), output, jobs=jobs, separator=inputs.separator, end=end,
                                         sort=arguments.sort, directories=arguments.dirs)
    except ValueError:
        # With separators of one byte, the only ValueError it raises.
        inputs.progress.done()
        raise Failed(f"{inputs.name}: a name of 4 GiB or more, longer than a trie holds") from None
    except MemoryError:
        inputs.progress.done()
        if not inputs.ended:
            raise Failed(f"out of memory while inserting the paths of {inputs.name} on {jobs} threads "
                         "(--jobs 1 takes less)") from None
        doing = "counting" if arguments.summary else "writing the listing of"
        raise Failed(f"out of memory while {doing} the unique paths on {jobs} threads (--jobs 1 takes less)") from None
    if arguments.summary:
        # The work that the reading did not overlap.
        working.seconds = time.perf_counter() - started - reading.seconds
        counts = [("input paths", found.records), ("unique paths", found.unique_paths)]
        if arguments.dirs:
            counts.append(("directories", found.directories))
        print_summary(counts, reading, working)


def write(trie: _pathtrie.PathTrie, arguments: argparse.Namespace, prog: str) -> None:
    """Writes the listing to standard output."""
    end = b"\0" if arguments.print0 else b"\n"
    if not arguments.lazy:
        write_listing(trie, arguments, end, sys.stdout.buffer)
        return
    _, undecodable = walk(trie, end, sys.stdout.buffer)
    if undecodable:
        paths_were = "path was" if undecodable == 1 else "paths were"
        print(f"{prog}: {undecodable:,} {paths_were} not UTF-8 and written as raw bytes", file=sys.stderr)


def summarize(trie: _pathtrie.PathTrie, arguments: argparse.Namespace, read: int,
              reading: Stopwatch, working: Stopwatch) -> None:
    """Writes the summary to standard output."""
    # Only what was written is said to be written: the summary counts instead.
    counts = [("input paths", read)]
    # With no output to write, what is left is the trie's own work.
    with working:
        if arguments.lazy:
            yielded, undecodable = walk(trie, b"\n", None)
            counts += [("paths yielded", yielded), ("not UTF-8", undecodable)]
        else:
            counts += [("unique paths", trie.count_unique_paths())]
        if arguments.dirs:
            counts += [("directories", trie.write_paths(Discard(), directories=True))]
    print_summary(counts, reading, working)


def print_summary(counts: list[tuple[str, int]], reading: Stopwatch, working: Stopwatch) -> None:
    # Counts in the form the progress shows them.
    for label, value in [*((label, f"{count:,}") for label, count in counts),
                         ("time taken", f"{working.seconds:.3f} s"),
                         ("time reading", f"{reading.seconds:.3f} s"),
                         ("peak memory", f"{peak_memory_mib():,.1f} MiB")]:
        print(f"{label + ':':15}{value}")


def end_by_signal(number: int) -> int:
    """Ends the process as a Unix filter ends when its reader goes away
    (SIGPIPE) or it is interrupted (SIGINT): killed by the signal, quietly."""
    # Python ignores SIGPIPE, so that writing raises BrokenPipeError instead,
    # and turns SIGINT into KeyboardInterrupt; with the default action back,
    # the signal ends the process.
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
    # Reached only where the signal is blocked: the status a shell shows for it.
    return 128 + number


def output_failed(reason: str) -> int:
    print(f"pathtrie: cannot write to standard output: {reason}", file=sys.stderr)
    if sys.stdout is not None:
        # What could not be written is still buffered, and is flushed once
        # more when the stream goes; into /dev/null, that cannot fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 1


def whole_writes(stream: TextIO) -> TextIO:
    """A text stream over the descriptor of standard output `stream` that
    writes every byte it is given or raises, whatever PYTHONUNBUFFERED (or
    -u) says."""
    # Unbuffered, standard output is a raw file, whose write() may write
    # part of what it is given and return the count: a listing written that
    # way onto a file system that fills up, or into a pipe whose reader goes
    # away, comes out short with status 0. A BufferedWriter writes again
    # until all is out, and raises OSError (BrokenPipeError) when it cannot.
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return stream  # not a descriptor's stream: the caller's own, left as it is
    raw = io.FileIO(descriptor, "w", closefd=False)
    return io.TextIOWrapper(io.BufferedWriter(raw, OUTPUT_BUFFER_BYTES), encoding=stream.encoding,
                            errors=stream.errors, line_buffering=raw.isatty())


def main(argv: list[str] | None = None) -> int:
    """Runs the command; returns its exit status."""
    standard_output = sys.stdout
    if standard_output is not None:
        sys.stdout = whole_writes(standard_output)
    # Inputs that cannot be read end the run through parser.exit(); an OSError
    # that gets here comes from writing standard output.
    try:
        try:
            return run(argv)
        finally:
            # What is still buffered (--help's text among it) fails here, if at all.
            if sys.stdout is not None:
                sys.stdout.flush()
    except BrokenPipeError:
        return end_by_signal(signal.SIGPIPE)
    except OSError as error:
        return output_failed(error.strerror or str(error))
    except Failed as failure:
        print(f"pathtrie: {failure}", file=sys.stderr)
        return failure.status
    except KeyboardInterrupt:
        # Ctrl-C ends a filter at once and quietly, without a traceback:
        # status 130 in the shell.
        return end_by_signal(signal.SIGINT)
    finally:
        sys.stdout = standard_output
