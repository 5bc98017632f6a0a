"""The command-line tool, python -m pathtrie, run as users run it."""

import contextlib
import errno
import gzip
import importlib
import os
import pathlib
import pty
import random
import re
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tomllib

import pytest

import _pathtrie
from conftest import MEMORY_LIMIT_HELPERS, SANITIZED
from pathmodel import nodes, spelled, spelling

# The package comes from the checkout (tools/test puts it on PYTHONPATH).
TOOL = [sys.executable, "-m", "pathtrie"]

# The environments users run the command in: tools/test's clean one, and one
# with PYTHONUNBUFFERED=1, as many containers and CI images set it, which
# makes standard output a raw file that may write only part of a write.
ENVIRONMENTS = [
    pytest.param({}, id="clean"),
    pytest.param({"PYTHONUNBUFFERED": "1"}, id="PYTHONUNBUFFERED=1"),
]


def environment(extra):
    return {**{name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}, **extra}


def run_tool(*arguments, stdin=b"", stderr=subprocess.PIPE, env=None):
    return subprocess.run([*TOOL, *arguments], input=stdin, stdout=subprocess.PIPE, stderr=stderr,
                          env=environment(env or {}), timeout=120)


def run_on(tmp_path, source, data, *options):
    """The command run on `data` read from a file or, through a pipe, from standard input."""
    if source == "stdin":
        return run_tool(*options, stdin=data)
    listing = tmp_path / "listing"
    listing.write_bytes(data)
    return run_tool(*options, str(listing))


def test_lists_every_implied_path_once_from_files_and_stdin(tmp_path):
    listing = tmp_path / "listing.txt"
    listing.write_bytes(b"a/b/c\r\n/srv/www/x\n")
    done = run_tool(str(listing), "-", stdin=b"a/b/d\n./q//r/\n")
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.decode().splitlines()) == sorted(
        ["a", "a/b", "a/b/c", "a/b/d", "/", "/srv", "/srv/www", "/srv/www/x", "q", "q/r"])


def test_nul_separated_input_and_output():
    done = run_tool("-0", "-z", "-", stdin=b"with\nnewline/x\0plain")
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.split(b"\0")[:-1]) == [b"plain", b"with\nnewline", b"with\nnewline/x"]


@pytest.mark.parametrize("options, stdin, stdout", [
    pytest.param(["-0"], b"a/b\0c\0", b"a\na/b\nc\n", id="-0 reads NULs and writes lines"),
    pytest.param(["-z"], b"a/b\nc\n", b"a\0a/b\0c\0", id="-z reads lines and writes NULs"),
    pytest.param([], b"a/b\nc\n", b"a\na/b\nc\n", id="neither: lines both ways"),
])
def test_input_and_output_separators_are_chosen_apart(options, stdin, stdout):
    for lazy in ([], ["--lazy"]):
        done = run_tool(*options, *lazy, "-", stdin=stdin)
        assert done.returncode == 0, done.stderr
        assert sorted(done.stdout.split(stdout[-1:])) == sorted(stdout.split(stdout[-1:]))


@pytest.mark.parametrize("options, ending, last", [
    pytest.param([], b"\n", b"", id="lines"),
    pytest.param([], b"\r\n", b"\r", id="CRLF lines, CR before the end of the input"),
    pytest.param(["-0"], b"\0", b"", id="NUL-separated"),
])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_records_across_chunks_are_read_whole(tmp_path, options, ending, last, source):
    # Several chunks of input, and a last record without its separator; from
    # a pipe, many reads of a few KiB gathered into each insertion.
    paths = [b"dir%d/sub%d/file-%d" % (index % 97, index % 13, index) for index in range(200_000)]
    done = run_on(tmp_path, source, ending.join(paths) + last, *options)
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == sorted(spelled(node).encode() for node in nodes(paths))


def compressed(module, data):
    """`data` compressed by a module of the standard library."""
    return importlib.import_module(module).compress(data)


COMPRESSIONS = [
    pytest.param("gzip", "gzip", id="gzip"),
    pytest.param("bz2", "bzip2", id="bzip2"),
    pytest.param("lzma", "xz", id="xz"),
    pytest.param("compression.zstd", "zstd", id="zstd"),
]


def test_a_record_over_several_chunks_is_read_whole(tmp_path):
    name = b"n" * (3 << 20)
    listing = tmp_path / "listing"
    listing.write_bytes(b"a/b\n" + name + b"/leaf\r\nc")
    done = run_tool("--max-length", str(4 << 20), str(listing))
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == [b"a", b"a/b", b"c", name, name + b"/leaf"]


@pytest.mark.parametrize("module, name", COMPRESSIONS)
def test_compressed_input_is_read_from_files_and_stdin(tmp_path, module, name):
    # More than a chunk once decompressed, with a path across two chunks.
    paths = [b"dir%d/sub%d/file-%d" % (index % 97, index % 13, index) for index in range(200_000)]
    expected = sorted(spelled(node).encode() for node in nodes(paths))
    listing = tmp_path / f"listing.{name}"
    listing.write_bytes(compressed(module, b"\n".join(paths) + b"\n"))
    from_file = run_tool(str(listing))
    from_stdin = run_tool("-0", stdin=compressed(module, b"\0".join(paths)))
    for done in (from_file, from_stdin):
        assert done.returncode == 0, done.stderr
        assert sorted(done.stdout.splitlines()) == expected


# Padding each format allows between and after its streams, longer than a
# chunk of the compressed input.
PADDING = {"gzip": b"\0" * (3 << 20), "bzip2": b"", "xz": b"\0" * (2 << 20), "zstd": b""}


@pytest.mark.parametrize("module, name", COMPRESSIONS)
def test_concatenated_streams_are_one_listing(tmp_path, module, name):
    # As `cat a.gz b.gz`, or a tool that writes a stream a part, makes them;
    # the first stream's end falls in the middle of a chunk of input.
    first = compressed(module, b"".join(b"first-%d/file\n" % index for index in range(100_000)))
    data = first + PADDING[name] + compressed(module, b"c/d\n") + PADDING[name]
    done = run_on(tmp_path, "file", data, "--sort")
    assert done.returncode == 0, done.stderr
    expected = sorted([b"c", b"c/d"] + [b"first-%d" % index for index in range(100_000)]
                      + [b"first-%d/file" % index for index in range(100_000)])
    assert done.stdout.splitlines() == expected


@pytest.mark.parametrize("module, name", COMPRESSIONS)
@pytest.mark.parametrize("tail", [pytest.param(b"x/y\n", id="a plain listing"),
                                  pytest.param(b"garbage", id="garbage")])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_bytes_after_the_last_stream_are_refused_with_their_offset(tmp_path, module, name, tail, source):
    stream = compressed(module, b"a/b\nc\n")
    done = run_on(tmp_path, source, stream + PADDING[name] + tail)
    assert done.returncode == 2
    assert done.stdout == b""
    where = "standard input" if source == "stdin" else tmp_path / "listing"
    assert done.stderr.decode() == (
        f"pathtrie: {where}: {name} input has bytes after the end of its stream, at offset "
        f"{len(stream) + len(PADDING[name]):,}, that are not another {name} stream\n")


def test_xz_padding_is_whole_words():
    stream = compressed("lzma", b"a/b\n")
    done = run_tool(stdin=stream + b"\0" * 6)
    assert done.returncode == 2
    assert done.stderr.decode() == (f"pathtrie: standard input: xz input has stream padding of 6 bytes at "
                                    f"offset {len(stream)}, not a multiple of four\n")


NOT_PLAIN = " (--no-decompress reads the input as plain paths)"


@pytest.mark.parametrize("data, name", [
    pytest.param(b"\x1f\x8b", "gzip", id="gzip"),
    pytest.param(b"\xfd7zXZ\x00", "xz", id="xz"),
    pytest.param(b"\x28\xb5\x2f\xfd", "zstd", id="zstd"),
    pytest.param(b"BZh9", "bzip2", id="bzip2"),
    pytest.param(b"BZh91AY", "bzip2", id="bzip2 and part of a block's magic"),
])
def test_a_lone_magic_number_is_a_truncated_stream(data, name):
    done = run_tool(stdin=data)
    assert done.returncode == 2
    assert done.stderr.decode() == f"pathtrie: standard input: {name} input is truncated{NOT_PLAIN}\n"


@pytest.mark.parametrize("data, refusal", [
    pytest.param(b"\x1f\x8b", "gzip input is truncated", id="gzip magic"),
    pytest.param(b"BZh91AY&SY/photos/a.jpg\nb/c\n", "bzip2 input is corrupt", id="bzip2 look-alike"),
    pytest.param("(µ/ý/a\nb\n".encode("latin-1"), "zstd input is truncated", id="Latin-1 zstd look-alike"),
])
def test_an_input_that_only_looks_compressed_is_refused_and_read_plain_on_request(data, refusal):
    done = run_tool(stdin=data)
    assert done.returncode == 2
    assert done.stderr.decode() == f"pathtrie: standard input: {refusal}{NOT_PLAIN}\n"
    plain = run_tool("--no-decompress", "--sort", stdin=data)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout == b"".join(path + b"\n" for path in sorted(spelling(node) for node in nodes(data.split(b"\n"))))


def test_a_stream_cut_after_some_paths_gives_no_hint():
    whole = compressed("gzip", b"".join(b"dir/file-%d\n" % index for index in range(50_000)))
    done = run_tool(stdin=whole[:-100])
    assert done.returncode == 2
    assert done.stderr.decode() == "pathtrie: standard input: gzip input is truncated\n"


@pytest.mark.parametrize("module, name", COMPRESSIONS)
def test_a_truncated_or_corrupt_stream_gives_one_line_and_status_2(tmp_path, module, name):
    whole = compressed(module, b"".join(b"dir%d/file-%d\n" % (index % 50, index) for index in range(20_000)))
    damaged = {"truncated": whole[:len(whole) // 2],
               "corrupt": whole[:20] + bytes(byte ^ 0x55 for byte in whole[20:60]) + whole[60:]}
    for damage, data in damaged.items():
        listing = tmp_path / f"{damage}.{name}"
        listing.write_bytes(data)
        done = run_tool(str(listing))
        assert done.returncode == 2
        assert done.stdout == b""
        message = done.stderr.decode()
        assert message.startswith(f"pathtrie: {listing}: {name} input is {damage}")
        assert message.count("\n") == 1 and message.endswith("\n")


@pytest.mark.parametrize("options, end", [pytest.param([], b"\n", id="lines"),
                                          pytest.param(["-z"], b"\0", id="NUL-terminated")])
def test_sort_orders_the_paths_bytewise(options, end):
    stdin = b"b/x\na-b/c\na/\xff\na/b\nA\n\xc3\xa9\n"
    expected = [b"A", b"a", b"a-b", b"a-b/c", b"a/b", b"a/\xff", b"b", b"b/x", b"\xc3\xa9"]
    done = run_tool("--sort", *options, "-", stdin=stdin)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"".join(path + end for path in expected)


def listing_with_names_that_are_not_utf8():
    """Paths of names that sort apart from their parents' ('a-b', 'a.b' and
    'a b' before 'a/...', 'a0' after), of bytes that are not UTF-8, and
    under the root component, with their unique paths and the directories
    among them."""
    rng = random.Random(21)
    names = [b"a", b"a-b", b"a.b", b"a b", b"a0", b"..", b"\xff", b"\xc3\xa9", b"Z", b"long-" * 4]
    paths = [(b"/" if rng.random() < 0.2 else b"") + b"/".join(rng.choices(names, k=rng.randint(1, 5)))
             for _ in range(3000)]
    unique = {spelling(node) for node in nodes(paths)}
    directories = {spelling(node[:-1]) for node in nodes(paths) if len(node) > 1}
    return b"".join(path + b"\n" for path in paths), unique, directories


def test_sort_matches_a_bytewise_sort_of_the_unique_paths():
    stdin, unique, _ = listing_with_names_that_are_not_utf8()
    done = run_tool("--sort", stdin=stdin)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"".join(path + b"\n" for path in sorted(unique))


@pytest.mark.parametrize("options, end", [pytest.param([], b"\n", id="lines"),
                                          pytest.param(["-z"], b"\0", id="NUL-terminated")])
def test_dirs_lists_the_paths_that_have_a_path_below_them(options, end):
    stdin, unique, directories = listing_with_names_that_are_not_utf8()
    in_trie_order = run_tool("--dirs", *options, stdin=stdin)
    assert in_trie_order.returncode == 0, in_trie_order.stderr
    assert sorted(in_trie_order.stdout.split(end)[:-1]) == sorted(directories)
    in_order = run_tool("--dirs", "--sort", *options, stdin=stdin)
    assert in_order.returncode == 0, in_order.stderr
    assert in_order.stdout == b"".join(path + end for path in sorted(directories))
    counted = run_tool("--dirs", "--summary", stdin=stdin)
    assert counted.returncode == 0, counted.stderr
    lines = summary(counted.stdout)
    assert list(lines)[:3] == ["input paths", "unique paths", "directories"]
    assert (lines["unique paths"], lines["directories"]) == (f"{len(unique):,}", f"{len(directories):,}")
    assert 0 < len(directories) < len(unique)


@pytest.fixture(scope="module")
def odd_listing_file(tmp_path_factory):
    """A listing of several chunks, shuffled, with every piece that insertion
    treats apart, CRLF lines among them, and names that are not UTF-8."""
    rng = random.Random(28)
    pieces = [b"a", b"b", b"", b".", b"..", b"\xff", b"long-name-beyond-eight", b"c d"]
    lines = [b"/".join(rng.choice(pieces) for _ in range(rng.choice([1, 2, 4, 7, 60]))) + rng.choice([b"", b"/"])
             for _ in range(150_000)]
    lines += [b"d%d/e%d/f%d" % (index % 97, index % 1009, index) for index in range(150_000)]
    rng.shuffle(lines)
    listing = tmp_path_factory.mktemp("odd") / "listing"
    listing.write_bytes(b"".join(line + (b"\r\n" if index % 11 == 0 else b"\n") for index, line in enumerate(lines)))
    return listing


@pytest.mark.parametrize("options", [[], ["--sort"], ["--dirs"], ["--sort", "--dirs", "-z"], ["--summary"],
                                     ["--summary", "--dirs"], ["-0", "--sort"], ["gzip"]],
                         ids=lambda options: " ".join(options) or "defaults")
def test_jobs_write_what_one_trie_writes_in_every_mode(odd_listing_file, tmp_path, options):
    listing = odd_listing_file
    if options == ["gzip"]:
        # Decompressed as it is read, on the thread that reads.
        listing = tmp_path / "listing.gz"
        listing.write_bytes(gzip.compress(odd_listing_file.read_bytes(), compresslevel=1))
        options = []
    elif "-0" in options:
        listing = tmp_path / "listing0"
        listing.write_bytes(odd_listing_file.read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\0"))
    one, many = (run_tool("--jobs", jobs, *options, str(listing)) for jobs in ("1", "4"))
    assert one.returncode == many.returncode == 0, many.stderr
    if "--summary" in options:
        counted = [line for line in many.stdout.splitlines() if not line.startswith((b"time", b"peak"))]
        assert counted == [line for line in one.stdout.splitlines() if not line.startswith((b"time", b"peak"))]
        return
    end = b"\0" if "-z" in options else b"\n"
    assert many.stdout.count(end) > 1000
    if "--sort" in options:
        assert many.stdout == one.stdout
    else:
        assert sorted(many.stdout.split(end)) == sorted(one.stdout.split(end))


@pytest.mark.parametrize("options, message", [
    pytest.param(["--sort", "--lazy"], "argument --lazy: not allowed with argument --sort", id="sort, lazy"),
    pytest.param(["--dirs", "--lazy"], "argument --dirs: not allowed with argument --lazy", id="dirs, lazy"),
])
def test_lazy_excludes_sort_and_dirs(options, message):
    done = run_tool(*options, "-")
    assert done.returncode == 2
    assert done.stderr.decode().splitlines()[-1] == f"pathtrie: error: {message}"


def test_lazy_streams_and_resolves_dotdot():
    done = run_tool("--lazy", "-", stdin=b"/a/../b\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().splitlines() == ["/", "/a", "/", "/b"]


def summary(output):
    return {label: value.strip() for label, value in
            (line.split(":", 1) for line in output.decode().splitlines())}


def test_summary_counts_paths():
    done = run_tool("--summary", "-", stdin=b"a/b/c\na/b/d\n")
    assert done.returncode == 0, done.stderr
    lines = summary(done.stdout)
    assert list(lines) == ["input paths", "unique paths", "time taken", "time reading", "peak memory"]
    assert lines["input paths"] == "2"
    assert lines["unique paths"] == "4"
    # In thousands, as the progress counts them.
    many = summary(run_tool("--summary", stdin=b"".join(b"d/f%d\n" % index for index in range(1234))).stdout)
    assert (many["input paths"], many["unique paths"]) == ("1,234", "1,235")
    assert lines["time taken"].endswith(" s")
    assert lines["time reading"].endswith(" s")
    assert lines["peak memory"].endswith(" MiB")


def blocked_reading(pid, descriptor=0):
    """Tells whether the process is in a read() of the file descriptor."""
    with open(f"/proc/{pid}/syscall") as syscall:
        return syscall.read().split()[:2] == ["0", hex(descriptor)]


def test_summary_keeps_the_wait_for_a_slow_writer_apart_from_the_trie_time():
    with subprocess.Popen([*TOOL, "--summary", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as tool:
        deadline = time.monotonic() + 60
        while not blocked_reading(tool.pid):
            assert time.monotonic() < deadline, "the tool never read its standard input"
            time.sleep(0.01)
        time.sleep(0.5)  # the writer is slow: the tool waits in read() meanwhile
        output, _ = tool.communicate(b"a/b\n", timeout=60)
    lines = summary(output)
    assert float(lines["time reading"].removesuffix(" s")) >= 0.5
    assert float(lines["time taken"].removesuffix(" s")) < 0.5


def test_without_files_it_reads_a_pipe():
    done = run_tool(stdin=b"a/b\nc\n")
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == [b"a", b"a/b", b"c"]


def test_one_end_of_file_ends_paths_typed_on_a_terminal():
    # As `cat` does: Ctrl-D at the start of a line ends the input, however
    # few bytes came before it.
    leader, follower = pty.openpty()
    try:
        with subprocess.Popen([*TOOL, "--sort", "-"], stdin=follower, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as tool:
            os.write(leader, b"a/b\n")
            os.write(leader, b"\x04")  # the terminal's end-of-file character
            try:
                output, errors = tool.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                tool.kill()
                pytest.fail("one end of file did not end the input")
    finally:
        os.close(leader)
        os.close(follower)
    assert tool.returncode == 0, errors
    assert output == b"a\na/b\n"


def test_without_files_on_a_terminal_it_gives_its_usage_and_status_2():
    # Reading the terminal would wait for the user to type a listing.
    leader, follower = pty.openpty()
    try:
        done = subprocess.run(TOOL, stdin=follower, capture_output=True, timeout=60)
    finally:
        os.close(leader)
        os.close(follower)
    assert done.returncode == 2
    assert done.stdout == b""
    lines = done.stderr.decode().splitlines()
    assert lines[0].startswith("usage: pathtrie")
    assert lines[-1] == ("pathtrie: error: no FILE given, and standard input is a terminal: "
                         "name a listing, pipe one in, or give '-' to type paths")


def test_paths_that_are_not_utf8_come_out_as_raw_bytes():
    listing = b"ok/name\nbad/\xff\xfe\n"
    plain = run_tool("-", stdin=listing)
    assert plain.returncode == 0
    assert sorted(plain.stdout.splitlines()) == [b"bad", b"bad/\xff\xfe", b"ok", b"ok/name"]
    assert plain.stderr == b""

    lazy = run_tool("--lazy", "-", stdin=listing)
    assert lazy.returncode == 0
    assert sorted(lazy.stdout.splitlines()) == [b"bad", b"bad/\xff\xfe", b"ok", b"ok/name"]
    assert lazy.stderr == b"pathtrie: 1 path was not UTF-8 and written as raw bytes\n"

    # Nothing is written: the summary counts them instead.
    counted = run_tool("--lazy", "--summary", "-", stdin=listing + b"\xfe/x\n")
    assert counted.returncode == 0
    assert counted.stderr == b""
    lines = summary(counted.stdout)
    assert (lines["paths yielded"], lines["not UTF-8"]) == ("6", "3")


@pytest.mark.parametrize("target, reason", [
    pytest.param("missing-file", "No such file or directory", id="missing file"),
    pytest.param(".", "Is a directory", id="directory"),
    pytest.param("/proc/self/mem", "Input/output error", id="unreadable"),
])
def test_unreadable_inputs_give_a_message_not_a_traceback(tmp_path, target, reason):
    done = subprocess.run([*TOOL, target], cwd=tmp_path,
                          capture_output=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.decode() == f"pathtrie: cannot read {target}: {reason}\n"


LIMIT_HINT = "(--max-length allows longer paths)"


@pytest.mark.parametrize("options, stdin, message", [
    pytest.param([], b"a/b\0c/d\0", "input contains NUL bytes: did you mean -0?", id="NULs without -0"),
    pytest.param(["-0"], b"a/b\n" * 5000,
                 f"no NUL byte in the first 16,384 bytes: did you mean to leave out -0? {LIMIT_HINT}",
                 id="lines with -0"),
    pytest.param(["--max-length", "8"], b"a/b\nfour/five\n", f"path 2 is longer than 8 bytes {LIMIT_HINT}",
                 id="line over the limit"),
    pytest.param(["--max-length", "8"], b"a/b\n\n123456789", f"path 3 is longer than 8 bytes {LIMIT_HINT}",
                 id="last line over the limit"),
    pytest.param(["-0", "--max-length", "8"], b"a\0b\0" + b"123456789\0",
                 f"path 3 is longer than 8 bytes {LIMIT_HINT}", id="NUL-separated path over the limit"),
])
def test_refused_inputs_give_one_line_and_status_2(options, stdin, message):
    done = run_tool(*options, "-", stdin=stdin)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr.decode() == f"pathtrie: standard input: {message}\n"


@pytest.mark.parametrize("stdin", [
    pytest.param(b"12345678\n", id="line"),
    pytest.param(b"12345678\r\n", id="CRLF line"),
    pytest.param(b"1234/678", id="last line without newline"),
    pytest.param(b"a\n" * 3 + b"12345678\r", id="last CRLF line without LF"),
])
def test_paths_as_long_as_the_limit_are_taken(stdin):
    done = run_tool("--max-length", "8", "-", stdin=stdin)
    assert done.returncode == 0, done.stderr
    assert {b"12345678", b"1234/678"} & set(done.stdout.splitlines())


@pytest.mark.parametrize("long_path", [
    pytest.param(b"x" * 20_000 + b"\n", id="across two chunks"),
    pytest.param(b"y" * (3 << 20), id="longer than a chunk"),
    # Wholly inside the second chunk, which fills: found by the insertion
    # that runs behind the reading, and numbered after the first chunk's.
    pytest.param(b"g\n" * 100_000 + b"z" * 20_000 + b"\n" + b"h\n" * 2_000_000, id="inside a later chunk"),
])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_a_path_over_the_limit_is_found_in_any_chunk(tmp_path, long_path, source):
    # Short lines up to just before the end of the first 1 MiB chunk; from a
    # pipe, they wait in the buffer when the long path is found.
    short = b"".join(b"f%07d\n" % index for index in range(((1 << 20) - 100) // 9))
    done = run_on(tmp_path, source, short + long_path + b"after\n")
    name = "standard input" if source == "stdin" else tmp_path / "listing"
    number = next(index for index, line in enumerate((short + long_path).split(b"\n"), 1) if len(line) > 16_384)
    assert done.returncode == 2
    assert done.stderr.decode() == (
        f"pathtrie: {name}: path {number:,} is longer than 16,384 bytes {LIMIT_HINT}\n")


@pytest.mark.parametrize("options, data", [
    pytest.param([], b"dir/file\0" * 3000, id="NULs without -0"),
    pytest.param(["-0"], b"dir/file\n" * 3000, id="lines with -0"),
])
def test_a_refused_input_is_refused_before_its_end(options, data):
    with subprocess.Popen([*TOOL, *options, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as tool:
        tool.stdin.write(data)  # less than a pipe holds, and the pipe stays open
        tool.stdin.flush()
        assert tool.wait(timeout=60) == 2
        tool.stdin.close()


@pytest.mark.parametrize("value", ["0", "1.5", "many", "-5"])
def test_max_length_takes_a_number_of_bytes(value):
    done = run_tool("--max-length", value, "-")
    assert done.returncode == 2
    assert f"argument --max-length: not a number of bytes above 0: {value!r}" in done.stderr.decode()


WRITING = [
    pytest.param(["-"], id="listing"),
    pytest.param(["--sort", "-"], id="sorted"),
    pytest.param(["--lazy", "-"], id="lazy"),
    pytest.param(["--summary", "-"], id="summary"),
]


@pytest.mark.parametrize("env", ENVIRONMENTS)
@pytest.mark.parametrize("options", [*WRITING, pytest.param(["--help"], id="help")])
def test_a_full_device_gives_one_line_and_status_1(options, env):
    with open("/dev/full", "wb") as full:
        done = subprocess.run([*TOOL, *options], input=b"a/b\n", stdout=full, stderr=subprocess.PIPE,
                              env=environment(env), timeout=60)
    assert done.returncode == 1
    assert done.stderr == b"pathtrie: cannot write to standard output: No space left on device\n"


@pytest.mark.parametrize("env", ENVIRONMENTS)
@pytest.mark.parametrize("options", WRITING)
def test_a_closed_standard_output_gives_one_line_and_status_1(options, env):
    done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *TOOL, *options], input=b"a/b\n",
                          capture_output=True, env=environment(env), timeout=60)
    assert done.returncode == 1
    assert done.stderr == b"pathtrie: cannot write to standard output: it is closed\n"


# Run as root in a mount namespace of its own: a 1 MiB tmpfs on the directory
# given first, the command's standard output a file there; prints the
# command's status and the size of what it wrote, or exits with 3 and the
# reason where namespaces or mounts are not allowed.
ON_A_FULL_FILE_SYSTEM = """
    import ctypes, os, subprocess, sys

    MS_REC, MS_PRIVATE = 0x4000, 0x40000
    libc = ctypes.CDLL(None, use_errno=True)

    def refused(what):
        print(f"{what}: {os.strerror(ctypes.get_errno())}")
        sys.exit(3)

    target, command = sys.argv[1], sys.argv[2:]
    try:
        os.unshare(os.CLONE_NEWNS)
    except OSError as error:
        print(f"unshare: {error.strerror}")
        sys.exit(3)
    # The mount that holds the target becomes private to this namespace
    # first, so that the tmpfs is seen nowhere else.
    holder = max((line.split()[4] for line in open("/proc/self/mountinfo")
                  if (target + "/").startswith(line.split()[4].rstrip("/") + "/")), key=len)
    if libc.mount(None, holder.encode(), None, MS_REC | MS_PRIVATE, None) != 0:
        refused(f"making {holder} private")
    if libc.mount(b"tmpfs", target.encode(), b"tmpfs", 0, b"size=1m") != 0:
        refused("mounting a tmpfs")
    with open(os.path.join(target, "out"), "wb") as out:
        status = subprocess.run(command, stdout=out, stderr=subprocess.PIPE)
    sys.stderr.buffer.write(status.stderr)
    print(status.returncode, os.path.getsize(os.path.join(target, "out")))
"""


@pytest.fixture(scope="module")
def long_listing(tmp_path_factory):
    """A listing whose unique paths take about 4 MiB."""
    listing = tmp_path_factory.mktemp("long") / "listing"
    listing.write_bytes(b"".join(b"directory-%d/file-%d\n" % (index % 1000, index) for index in range(200_000)))
    return listing


@pytest.mark.parametrize("env", ENVIRONMENTS)
@pytest.mark.parametrize("options", [pytest.param([], id="listing"), pytest.param(["--sort"], id="sorted"),
                                     pytest.param(["--lazy"], id="lazy")])
def test_a_file_system_that_fills_up_gives_one_line_and_status_1(tmp_path, long_listing, options, env):
    mounted = tmp_path / "full"
    mounted.mkdir()
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(ON_A_FULL_FILE_SYSTEM), str(mounted),
                           *TOOL, *options, str(long_listing)],
                          capture_output=True, env=environment(env), timeout=120)
    if done.returncode == 3:
        pytest.skip(f"no tmpfs in a mount namespace of its own here: {done.stdout.decode().strip()}")
    assert done.returncode == 0, done.stderr
    status, size = map(int, done.stdout.split())
    assert (status, size) == (1, 1 << 20)
    assert done.stderr == b"pathtrie: cannot write to standard output: No space left on device\n"


@pytest.mark.parametrize("env", ENVIRONMENTS)
@pytest.mark.parametrize("options, reader", [
    pytest.param([], "head -n 1", id="listing, head -n 1"),
    pytest.param(["--sort"], "head -n 1", id="sorted, head -n 1"),
    pytest.param(["-z"], "head -c 100", id="-z, head -c 100"),
    pytest.param(["--lazy"], "head -n 1", id="lazy, head -n 1"),
])
def test_a_reader_that_goes_away_ends_it_quietly_by_sigpipe(long_listing, options, reader, env):
    # As a shell runs `pathtrie LISTING | head`, with SIGPIPE at its default.
    done = subprocess.run(["bash", "-c", f'"$@" | {reader} > /dev/null; exit "${{PIPESTATUS[0]}}"', "bash",
                           *TOOL, *options, str(long_listing)],
                          stderr=subprocess.PIPE, env=environment(env), timeout=120,
                          preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_DFL))
    assert done.stderr == b""
    assert done.returncode == 128 + signal.SIGPIPE


def blocked_reading_file(pid, path):
    """Tells whether the process is in a read() of a descriptor it has `path` open by."""
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            if os.readlink(f"/proc/{pid}/fd/{descriptor}") == str(path):
                return blocked_reading(pid, int(descriptor))
    return False


def open_for_writing(fifo):
    """A descriptor writing to the FIFO, or None while nobody reads it."""
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno != errno.ENXIO:
            raise
        return None


def test_an_interrupt_during_a_stalled_read_ends_it_quietly_by_sigint(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # As a shell starts a command in the foreground: with SIGINT's default action.
    with subprocess.Popen([*TOOL, str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as tool:
        deadline = time.monotonic() + 60
        while (writer := open_for_writing(fifo)) is None:
            assert tool.poll() is None and time.monotonic() < deadline, "the tool never opened the FIFO"
            time.sleep(0.01)
        try:
            os.write(writer, b"a/b\n")
            while not blocked_reading_file(tool.pid, fifo):
                assert time.monotonic() < deadline, "the tool never waited for more input"
                time.sleep(0.01)
            tool.send_signal(signal.SIGINT)
            assert tool.wait(timeout=60) == -signal.SIGINT
        finally:
            os.close(writer)
        assert tool.stdout.read() == b""
        assert tool.stderr.read() == b""


@pytest.fixture(scope="module")
def large_listing(tmp_path_factory):
    """A listing of 2 million paths, whose trie takes far more than 150 MiB."""
    listing = tmp_path_factory.mktemp("large") / "listing"
    listing.write_bytes(b"".join(b"d%d/e%d/f%d\n" % (index % 5000, index % 777, index)
                                 for index in range(2_000_000)))
    return listing


def limited_to(megabytes):
    """A child's start under an address-space limit, as `ulimit -v` sets it."""
    def start():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return start


# A sanitizer's runtime maps far more address space than any limit here.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime needs more address space than the limit")
@pytest.mark.parametrize("options", [pytest.param([], id="listing"), pytest.param(["--summary"], id="summary")])
@pytest.mark.parametrize("jobs, said", [
    pytest.param("1", r", with [\d,]+ unique paths in the trie", id="one-trie"),
    # The threads, each started before the tries grow, report it as one does.
    pytest.param("4", r" on 4 threads \(--jobs 1 takes less\)", id="four-jobs"),
])
def test_running_out_of_memory_while_inserting_gives_one_line_and_status_1(large_listing, options, jobs, said):
    done = subprocess.run([*TOOL, "--jobs", jobs, *options, str(large_listing)], capture_output=True, timeout=300,
                          preexec_fn=limited_to(150))
    assert done.returncode == 1
    assert done.stdout == b""
    assert re.fullmatch(rf"pathtrie: out of memory while inserting the paths of {large_listing}{said}\n",
                        done.stderr.decode())


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime needs more address space than the limit")
@pytest.mark.parametrize("options", [pytest.param([], id="listing"), pytest.param(["--sort"], id="sorted"),
                                     pytest.param(["--dirs"], id="directories")])
def test_a_listing_larger_than_memory_streams_out(options):
    # 40,000 paths of up to 80 KB each: 1.6 GB of listing, from a trie of a few
    # MiB, under a 512 MiB limit; it goes out as the trie is walked.
    levels = 40_000
    deep = b"a/" * levels
    with subprocess.Popen([*TOOL, *options, "--max-length", "1000000", "-"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limited_to(512)) as tool:
        feeder = threading.Thread(target=lambda: (tool.stdin.write(deep), tool.stdin.close()))
        feeder.start()
        size, tail = 0, b""
        while chunk := tool.stdout.read(1 << 20):
            size += len(chunk)
            tail = (tail + chunk)[-20:]
        feeder.join()
        errors = tool.stderr.read()
    assert tool.returncode == 0, errors
    paths = levels - 1 if options == ["--dirs"] else levels
    assert size == paths * (paths + 1)  # path k is k names and k - 1 slashes, then its newline
    assert tail == b"a/a/a/a/a/a/a/a/a/a\n"
    counted = subprocess.run([*TOOL, "--summary", "--dirs", "--max-length", "1000000", "-"], input=deep,
                             capture_output=True, timeout=300, preexec_fn=limited_to(512))
    assert counted.returncode == 0, counted.stderr
    assert summary(counted.stdout)["unique paths"] == f"{levels:,}"
    assert summary(counted.stdout)["directories"] == f"{levels - 1:,}"


def test_without_a_thread_for_the_insertion_the_reading_inserts_itself(run_python, tmp_path):
    # Several chunks of input, each inserted behind the reading of the next,
    # while no thread can be started.
    data = b"".join(b"d%d/e%d/f%d\n" % (index % 89, index % 997, index) for index in range(400_000))
    (tmp_path / "listing").write_bytes(data)
    done = run_python(f"""
        import sys, threading
        from pathtrie import cli

        def refused(thread):
            raise RuntimeError("can't start new thread")

        threading.Thread.start = refused
        sys.exit(cli.main(["--jobs", "1", {str(tmp_path / "listing")!r}]))
    """)
    expected = _pathtrie.PathTrie()
    expected.insert_lines(data)
    assert sorted(done.stdout.splitlines()) == sorted(expected.get_all_unique_paths())


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_a_name_the_trie_cannot_hold_gives_one_line_and_status_1(run_python, jobs):
    # A name of 4 GiB or more, which the module refuses with ValueError, stood
    # in for by a trie, or by tries on threads, that refuse every insertion
    # that way.
    done = run_python(f"""
        import sys, types
        import _pathtrie
        from pathtrie import cli

        class Refusing(_pathtrie.PathTrie):
            def insert_lines(self, data, separator=b"\\n"):
                raise ValueError("path trie: component too long")

        def refusing(chunks, *arguments, **options):
            next(iter(chunks))
            raise ValueError("path trie: component too long")

        cli._pathtrie = types.SimpleNamespace(PathTrie=Refusing)
        cli.pathtrie = types.SimpleNamespace(unique_paths_of=refusing)
        sys.exit(cli.main(["--jobs", "{jobs}", "-"]))
    """, check=False, stdin="a/b\n")
    assert done.returncode == 1
    assert done.stderr == "pathtrie: standard input: a name of 4 GiB or more, longer than a trie holds\n"


def test_lazy_writes_through_a_bounded_buffer(long_listing, run_python):
    # One write a path would be 400,000 system calls; the buffer of 1 MiB
    # makes a few, whatever PYTHONUNBUFFERED says.
    done = run_python(f"""
        import os, sys
        from pathtrie import cli
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        status = cli.main(["--lazy", {str(long_listing)!r}])
        with open("/proc/self/io") as io:
            writes = dict(line.split(": ") for line in io.read().splitlines())["syscw"]
        print(status, writes, file=sys.stderr)
    """, env={"PYTHONUNBUFFERED": "1"})
    status, writes = map(int, done.stderr.split())
    assert status == 0
    assert writes < 100


def test_help_gives_the_exit_statuses():
    done = run_tool("--help")
    assert done.returncode == 0
    statuses = " ".join(done.stdout.decode().split("Exit status:", 1)[1].split())
    assert statuses.startswith("0 on success, 1 if standard output cannot be written, memory runs out or "
                               "a name is 4 GiB or longer, 2 for bad usage")
    assert "killed by SIGPIPE" in statuses and "status 141" in statuses
    assert "killed by SIGINT: status 130" in statuses


def test_version_is_the_projects():
    with open(pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as project:
        version = tomllib.load(project)["project"]["version"]
    done = run_tool("--version")
    assert done.returncode == 0
    assert done.stdout == f"pathtrie {version}\n".encode()


def test_bad_usage_exits_with_2():
    done = run_tool("--no-such-option")
    assert done.returncode == 2
    assert "usage: pathtrie" in done.stderr.decode()


def test_progress_shows_on_a_terminal_only():
    listing = b"".join(b"d%d/f%d\n" % (index % 10, index) for index in range(250_000))
    assert b"read" not in run_tool("--summary", "-", stdin=listing).stderr

    leader, follower = pty.openpty()
    try:
        done = run_tool("--summary", "-", stdin=listing, stderr=follower)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal is gone once nobody holds its other end
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    assert done.returncode == 0
    # The count grows a chunk of input at a time and shows each time it passes
    # a multiple of 100,000; the total shows at the end.
    counts = [int(count.replace(b",", b"")) for count in re.findall(rb"\rread ([\d,]+) paths", shown)]
    assert 100_000 <= counts[0] < 200_000 and counts == sorted(counts)
    assert shown.endswith(b"\rread 250,000 paths\r\n")
