"""pathtrie.unique_paths_of(): the records on several threads, a trie each,
listed as one trie of them all lists them.

What could crash (an iterator or a file that fails midway, threads of the
job still running) runs in a child process.
"""

import io
import os
import random
import resource
import subprocess
import sys
import textwrap

import pytest

import _pathtrie
import pathtrie
import pathtrie.jobs

PIECES = [b"a", b"b", b"", b".", b"..", b"\xff\xfe", b"long-name-beyond-eight", b"c d", b"e\r"]


def odd_listing(seed, count=3000, shuffled=True):
    """Records with every piece that insertion treats apart, some deeper than
    the split's depth of 48 components, in either order."""
    rng = random.Random(seed)
    records = []
    for index in range(count):
        depth = rng.choice([1, 2, 3, 5, 60]) if index % 50 else 120
        record = b"/".join(rng.choice(PIECES) for _ in range(depth))
        records.append((b"/" if rng.random() < .1 else b"") + record + (b"/" if rng.random() < .05 else b""))
    return records if shuffled else sorted(records)


def one_trie(data, separator=b"\n", directories=False):
    trie = _pathtrie.PathTrie()
    trie.insert_lines(data, separator)
    return trie, trie.join_paths(b"\n", sort=True, directories=directories)


@pytest.mark.parametrize("jobs", [1, 2, 5, 16])
@pytest.mark.parametrize("shuffled", [True, False], ids=["shuffled", "sorted"])
@pytest.mark.parametrize("separator", [b"\n", b"\0"], ids=["lines", "nul"])
def test_lists_and_counts_what_one_trie_of_the_records_holds(jobs, shuffled, separator):
    data = separator.join(odd_listing(jobs, shuffled=shuffled)) + separator
    for directories in (False, True):
        trie, expected = one_trie(data, separator, directories)
        ordered, unordered = io.BytesIO(), io.BytesIO()
        found = pathtrie.unique_paths_of(data, ordered, jobs=jobs, separator=separator, end=b"\n", sort=True,
                                         directories=directories)
        pathtrie.unique_paths_of(data, unordered, jobs=jobs, separator=separator, end=b"\n", directories=directories)
        assert ordered.getvalue() == expected
        assert sorted(unordered.getvalue().split(b"\n")) == sorted(expected.split(b"\n"))
        assert found.records == data.count(separator)
        assert found.unique_paths == len(trie)
        assert found.directories == trie.join_paths(directories=True).count(b"\n")
        assert found.written == expected.count(b"\n")


@pytest.mark.parametrize("kind", ["file", "chunks", "bytearray", "memoryview"])
def test_takes_a_file_chunks_or_a_buffer(tmp_path, kind):
    data = b"\n".join(odd_listing(7, count=20_000)) + b"\nlast/record/unended"
    if kind == "file":
        # Larger than a chunk of the file, so that records cross chunks.
        data *= 400
        (tmp_path / "listing").write_bytes(data)
        source = tmp_path / "listing"
    elif kind == "chunks":
        # Chunks ending where records end, from two buffers reused in turn.
        with io.BytesIO(data) as stream:
            source = [bytes(chunk) for chunk in pathtrie.jobs.chunks_of(stream, b"\n")]
    else:
        source = bytearray(data) if kind == "bytearray" else memoryview(data)
    _, expected = one_trie(data)
    found = pathtrie.unique_paths_of(source, None, jobs=3)
    assert (found.records, found.unique_paths) == (data.count(b"\n") + 1, expected.count(b"\n"))
    out = io.BytesIO()
    pathtrie.unique_paths_of(source, out, jobs=3, sort=True)
    assert out.getvalue() == expected


def test_file_chunks_reuse_two_buffers_and_hold_long_records(tmp_path):
    # A record longer than a chunk makes the buffer grow to hold it.
    long_record = b"x" * (pathtrie.jobs.FILE_CHUNK_BYTES + 10)
    data = b"a/b\n" + long_record + b"/c\nd\n"
    found = pathtrie.unique_paths_of(data, None, jobs=2)
    (tmp_path / "listing").write_bytes(data)
    assert pathtrie.unique_paths_of(tmp_path / "listing", jobs=2) == found
    assert found.unique_paths == 5


def test_an_empty_file_and_no_chunks_hold_nothing(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    assert pathtrie.unique_paths_of(tmp_path / "empty", io.BytesIO(), jobs=2) == (0, 0, 0, 0)
    assert pathtrie.unique_paths_of([], None, jobs=4) == (0, 0, 0, 0)


def test_jobs_default_to_the_cpus_this_process_may_use():
    data = b"\n".join(odd_listing(3))
    assert pathtrie.unique_paths_of(data) == pathtrie.unique_paths_of(data, jobs=os.process_cpu_count())


@pytest.mark.parametrize("call, error", [
    ("PathTrie.unique_paths_of([b'a'], jobs=0)", ValueError),
    ("PathTrie.unique_paths_of([b'a'], jobs=2, separator=b'/')", ValueError),
    ("PathTrie.unique_paths_of([b'a'], jobs=2, end=b'')", ValueError),
    ("PathTrie.unique_paths_of([b'a', 'b'], jobs=2)", TypeError),
    ("PathTrie.unique_paths_of(5, jobs=2)", TypeError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        eval(call, {"PathTrie": _pathtrie.PathTrie})


@pytest.mark.parametrize("failing", ["chunks", "write"])
def test_a_failure_of_the_chunks_or_the_file_is_passed_on_and_the_job_ends(run_python, failing):
    # The failure comes while the job's threads work on the chunk before: the
    # call waits for them before its chunk is let go.
    run_python(f"""
    import _pathtrie, gc

    data = b"".join(b"d%d/e%d/f%d\\n" % (index % 97, index % 1009, index) for index in range(200_000))

    def chunks():
        for round in range(3):
            yield bytearray(data)
        if {failing!r} == "chunks":
            raise OSError("the listing went away")
        yield data

    class Failing:
        def __init__(self):
            self.writes = 0

        def write(self, block):
            self.writes += 1
            if self.writes == 3:
                raise OSError("the disk is full")
            return len(block)

    for attempt in range(20):
        try:
            _pathtrie.PathTrie.unique_paths_of(chunks(), Failing(), jobs=4)
        except OSError as error:
            assert str(error) in ("the listing went away", "the disk is full"), error
        else:
            raise AssertionError("no failure passed on")
        gc.collect()
    """)


def test_the_listing_goes_out_in_blocks():
    data = b"".join(b"d%d/f%d\n" % (index % 500, index) for index in range(300_000))

    class Sizes:
        def __init__(self):
            self.sizes = []

        def write(self, block):
            self.sizes.append(len(block))
            return len(block)

    for sort in (False, True):
        sizes = Sizes()
        found = pathtrie.unique_paths_of(data, sizes, jobs=4, sort=sort)
        assert sum(sizes.sizes) == len(one_trie(data)[1])
        # Never the listing at once: blocks of at most 256 KiB and one path.
        assert max(sizes.sizes) <= (256 << 10) + 64 and len(sizes.sizes) > 4
        assert found.written == found.unique_paths


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the child as another user")
@pytest.mark.parametrize("threads", [0, 1, 3])
def test_with_fewer_threads_than_jobs_or_none_the_job_is_the_same(threads):
    # The child runs as nobody, whose processes and threads are limited to
    # its own main thread and `threads` more (root is not held to that
    # limit): the job runs on the threads it could start, or with none on
    # the caller's thread alone, and lists what one trie lists.
    script = textwrap.dedent("""
        import io
        import _pathtrie

        data = b"".join(b"d%d/e%d/f%d\\n" % (index % 97, index % 1009, index) for index in range(50_000))
        reference = _pathtrie.PathTrie()
        reference.insert_lines(data)
        cut = data.index(b"\\n", len(data) // 2) + 1
        for sort in (False, True):
            out = io.BytesIO()
            found = _pathtrie.PathTrie.unique_paths_of([data[:cut], data[cut:]], out, jobs=8, sort=sort)
            listed = out.getvalue()
            assert sorted(listed.split(b"\\n")) == sorted(reference.join_unique_paths().split(b"\\n"))
            assert found == (50_000, len(reference), reference.join_paths(directories=True).count(b"\\n"),
                             len(reference))
        """)

    def as_nobody():
        os.setgid(65534)
        os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (1 + threads, 1 + threads))

    # LeakSanitizer, where it checks the run, needs a thread of its own at exit.
    sanitizer_options = os.environ.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "detect_leaks=0")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          preexec_fn=as_nobody, env={**os.environ, "ASAN_OPTIONS": sanitizer_options})
    assert done.returncode == 0, done.stderr
