"""The command-line tool, python -m pathtrie, run as users run it."""

import contextlib
import errno
import importlib
import os
import pathlib
import pty
import random
import re
import signal
import subprocess
import sys
import time
import tomllib

import pytest

from pathmodel import nodes, spelled, spelling

# The package comes from the checkout (tools/test puts it on PYTHONPATH).
TOOL = [sys.executable, "-m", "pathtrie"]


def run_tool(*arguments, stdin=b"", stderr=subprocess.PIPE):
    return subprocess.run([*TOOL, *arguments], input=stdin,
                          stdout=subprocess.PIPE, stderr=stderr, timeout=120)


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


def test_concatenated_gzip_members_are_one_listing():
    done = run_tool(stdin=compressed("gzip", b"a/b\n") + compressed("gzip", b"c/d\n"))
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == [b"a", b"a/b", b"c", b"c/d"]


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
])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_a_path_over_the_limit_is_found_in_any_chunk(tmp_path, long_path, source):
    # Short lines up to just before the end of the first 1 MiB chunk; from a
    # pipe, they wait in the buffer when the long path is found.
    short = b"".join(b"f%07d\n" % index for index in range(((1 << 20) - 100) // 9))
    done = run_on(tmp_path, source, short + long_path + b"after\n")
    name = "standard input" if source == "stdin" else tmp_path / "listing"
    assert done.returncode == 2
    assert done.stderr.decode() == (
        f"pathtrie: {name}: path {short.count(b'\n') + 1:,} is longer than 16,384 bytes {LIMIT_HINT}\n")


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
    pytest.param(["--lazy", "-"], id="lazy"),
    pytest.param(["--summary", "-"], id="summary"),
]


@pytest.mark.parametrize("options", [*WRITING, pytest.param(["--help"], id="help")])
def test_a_full_device_gives_one_line_and_status_1(options):
    with open("/dev/full", "wb") as full:
        done = subprocess.run([*TOOL, *options], input=b"a/b\n", stdout=full, stderr=subprocess.PIPE,
                              timeout=60)
    assert done.returncode == 1
    assert done.stderr == b"pathtrie: cannot write to standard output: No space left on device\n"


@pytest.mark.parametrize("options", WRITING)
def test_a_closed_standard_output_gives_one_line_and_status_1(options):
    done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *TOOL, *options], input=b"a/b\n",
                          capture_output=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr == b"pathtrie: cannot write to standard output: it is closed\n"


@pytest.mark.parametrize("options", [pytest.param([], id="listing"), pytest.param(["--lazy"], id="lazy")])
def test_a_reader_that_goes_away_ends_it_quietly_by_sigpipe(tmp_path, options):
    listing = tmp_path / "listing"
    listing.write_bytes(b"".join(b"dir/file-%d\n" % index for index in range(200_000)))
    with listing.open("rb") as stdin, subprocess.Popen(
            [*TOOL, *options, "-"], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
        assert tool.stdout.readline()
        tool.stdout.close()  # as `| head -1` does
        assert tool.wait(timeout=60) == -signal.SIGPIPE
        assert tool.stderr.read() == b""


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


def test_help_gives_the_exit_statuses():
    done = run_tool("--help")
    assert done.returncode == 0
    statuses = " ".join(done.stdout.decode().split("Exit status:", 1)[1].split())
    assert statuses.startswith("0 on success, 1 if standard output cannot be written, 2 for bad usage")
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
