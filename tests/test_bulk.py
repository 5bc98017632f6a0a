"""The bulk methods: insert_many, insert_lines, join_unique_paths,
count_unique_paths and join_paths, each checked against the one-path methods."""

import io
import mmap
import random

import pytest
from hypothesis import given, settings, strategies as st

import _pathtrie
from _pathtrie import PathTrie
from conftest import MEMORY_LIMIT_HELPERS, SANITIZED
from pathmodel import assert_listing, nodes, spelling

# Pieces that exercise every rule: the root component, dropped pieces, '..',
# names that are not UTF-8 and names long enough to leave a node's own storage.
PIECES = st.sampled_from([b"", b".", b"..", b"...", b"a", b"b", b"\xff", b"\xc3\xa9", b" ",
                          b"long-name-of-a-directory", b"x" * 40])
RAW_PATHS = st.lists(st.lists(PIECES, max_size=6).map(b"/".join), max_size=40)


def records(trie, separator=b"\n"):
    """The joined listing of `trie`, a path a record, in the trie's order."""
    return trie.join_unique_paths(separator).split(separator)[:-1]


def stored(paths):
    """The paths that inserting `paths` one at a time stores, sorted: each trie
    orders its directories its own way."""
    trie = PathTrie()
    for path in paths:
        trie.insert(path)
    return sorted(records(trie))


@settings(max_examples=300, derandomize=True, deadline=None, database=None)
@given(paths=RAW_PATHS, shuffle=st.booleans(), separator=st.sampled_from([b"\n", b"\0"]))
def test_bulk_methods_equal_one_insert_per_path(paths, shuffle, separator):
    if shuffle:
        random.Random(len(paths)).shuffle(paths)
    expected = stored(paths)

    as_list, as_generator, as_lines = PathTrie(), PathTrie(), PathTrie()
    assert as_list.insert_many(paths) == len(paths)
    assert as_generator.insert_many(path for path in paths) == len(paths)
    data = b"".join(path + separator for path in paths)
    assert as_lines.insert_lines(data, separator) == len(paths)
    for trie in (as_list, as_generator, as_lines):
        listing = records(trie)
        assert sorted(listing) == expected
        assert_listing(listing, paths)
        assert records(trie, separator) == listing
        assert trie.count_unique_paths() == len(nodes(paths))


@settings(max_examples=300, derandomize=True, deadline=None, database=None)
@given(paths=RAW_PATHS, separator=st.sampled_from([b"\n", b"\0"]),
       extra=st.lists(st.sampled_from([b"a-b", b"a.b", b"a b", b"a0", b"-", b"\xff"]), max_size=4))
def test_join_paths_sorts_bytewise_and_keeps_directories(paths, extra, separator):
    # Names that extend another by a byte below or above '/' ("a-b", "a0"
    # beside "a") sort between or after the paths below it.
    paths = paths + [b"a/x"] + extra
    trie = PathTrie()
    trie.insert_many(paths)
    in_trie_order = trie.join_unique_paths(separator).split(separator)[:-1]
    directories = {spelling(node[:-1]) for node in nodes(paths) if len(node) > 1}
    only_directories = [path for path in in_trie_order if path in directories]
    for options, expected in [({}, in_trie_order),
                              ({"sort": True}, sorted(in_trie_order)),
                              ({"directories": True}, only_directories),
                              ({"sort": True, "directories": True}, sorted(only_directories))]:
        assert trie.join_paths(separator, **options) == b"".join(path + separator for path in expected), options
        written = io.BytesIO()
        assert trie.write_paths(written, separator, **options) == len(expected)
        assert written.getvalue() == trie.join_paths(separator, **options), options


@settings(max_examples=100, derandomize=True, deadline=None, database=None)
@given(paths=st.lists(st.text(alphabet="ab./é", max_size=12), max_size=30))
def test_joined_listing_is_the_listing_encoded(paths):
    trie = PathTrie()
    trie.insert_many(paths)
    listing = trie.get_all_unique_paths()
    assert trie.join_unique_paths() == b"".join(path.encode() + b"\n" for path in listing)
    assert trie.count_unique_paths() == len(listing)


@pytest.mark.parametrize("data, records, listing", [
    pytest.param(b"", 0, [], id="no data, no record"),
    pytest.param(b"\n", 1, [], id="one empty record"),
    pytest.param(b"a/b", 1, ["a", "a/b"], id="last record without separator"),
    pytest.param(b"a\n\n\nb\n", 4, ["a", "b"], id="empty records add nothing"),
    pytest.param(b"a\r\nb", 2, ["a\r", "b"], id="carriage return is part of the name"),
    pytest.param(b"x\0y\n", 1, ["x\0y"], id="NUL is an ordinary byte in newline mode"),
])
def test_insert_lines_records(data, records, listing):
    trie = PathTrie()
    assert trie.insert_lines(data) == records
    assert sorted(trie.get_all_unique_paths()) == listing


@pytest.mark.parametrize("make", [
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
    pytest.param(lambda data: memoryview(b"--" + data)[2:], id="memoryview slice"),
])
def test_insert_lines_reads_any_bytes_like_object(make):
    trie = PathTrie()
    assert trie.insert_lines(make(b"/srv/a\0/srv/b\0"), separator=b"\0") == 2
    assert trie.count_unique_paths() == 4


def test_insert_lines_reads_a_memory_map(tmp_path):
    listing = tmp_path / "listing"
    listing.write_bytes(b"usr/bin/env\nusr/lib\n")
    trie = PathTrie()
    with listing.open("rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert trie.insert_lines(mapped) == 2
    assert sorted(records(trie)) == stored([b"usr/bin/env", b"usr/lib"])


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda t: t.insert_lines("a\nb"), TypeError, id="str is not bytes-like"),
    pytest.param(lambda t: t.insert_lines(memoryview(b"a\nb\nc")[::2]), BufferError,
                 id="non-contiguous buffer"),
    pytest.param(lambda t: t.insert_lines(b"a", b""), ValueError, id="empty separator"),
    pytest.param(lambda t: t.insert_lines(b"a", b"\r\n"), ValueError, id="two-byte separator"),
    pytest.param(lambda t: t.insert_lines(b"a", b"/"), ValueError, id="slash as separator"),
    pytest.param(lambda t: t.join_unique_paths(b"::"), ValueError, id="two-byte output separator"),
    pytest.param(lambda t: t.join_paths(b"/", sort=True), ValueError, id="slash as output separator"),
    pytest.param(lambda t: t.join_paths(b"\n", True), TypeError, id="sort given by position"),
    pytest.param(lambda t: t.insert_many("a/b"), TypeError, id="one str is not an iterable of paths"),
    pytest.param(lambda t: t.insert_many(b"a/b"), TypeError, id="one bytes is not an iterable of paths"),
    pytest.param(lambda t: t.insert_many(5), TypeError, id="not iterable"),
])
def test_bad_arguments_change_nothing(call, error):
    trie = PathTrie()
    trie.insert("kept")
    with pytest.raises(error):
        call(trie)
    assert trie.get_all_unique_paths() == ["kept"]


@pytest.mark.parametrize("container", [list, tuple, iter], ids=["list", "tuple", "iterator"])
@pytest.mark.parametrize("bad, type_name", [
    pytest.param(None, "NoneType", id="None"),
    pytest.param(7, "int", id="int"),
    pytest.param(memoryview(b"m"), "memoryview", id="memoryview"),
])
def test_insert_many_names_the_bad_item_and_keeps_what_came_before(container, bad, type_name):
    good = [f"dir{index}/file" for index in range(300)]  # more than one batch
    trie = PathTrie()
    with pytest.raises(TypeError, match=rf"item 300 is {type_name}, not str, bytes or bytearray"):
        trie.insert_many(container(good + [bad, "after/it"]))
    assert sorted(records(trie)) == stored(good)


def test_insert_many_refuses_a_str_without_utf8_form():
    trie = PathTrie()
    with pytest.raises(TypeError, match="item 1 is a str with no UTF-8 form") as raised:
        trie.insert_many(["a", "\ud800", "b"])
    assert isinstance(raised.value.__cause__, UnicodeEncodeError)
    assert trie.get_all_unique_paths() == ["a"]


def test_insert_many_passes_on_what_the_iterable_raises():
    def paths():
        yield "a/b"
        raise KeyError("from the generator")

    trie = PathTrie()
    with pytest.raises(KeyError, match="from the generator"):
        trie.insert_many(paths())
    assert trie.get_all_unique_paths() == ["a", "a/b"]


def test_insert_many_follows_a_generator_that_changes_the_trie():
    # Each path is inserted before the generator runs again, as with insert().
    trie = PathTrie()

    def paths():
        yield "before/clear"
        trie.clear()
        yield "after/clear"

    assert trie.insert_many(paths()) == 2
    assert trie.get_all_unique_paths() == ["after", "after/clear"]


def test_join_unique_paths_keeps_bytes_that_are_not_utf8():
    trie = PathTrie()
    trie.insert(b"ok/\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        trie.get_all_unique_paths()
    assert trie.join_unique_paths(b"\0") == b"ok\0ok/\xff\xfe\0"


# A large trie is written from blocks a walk on another thread fills; the
# file may take part of a block, or fail, and must not use the trie.
def test_write_paths_writes_what_join_paths_joins_through_any_file(run_python):
    run_python("""
        import errno, io
        import _pathtrie

        trie = _pathtrie.PathTrie()
        trie.insert_many(f"d{index % 97}/e{index % 1009}/f{index}" for index in range(100_000))

        class Sparing:
            \"\"\"Takes at most 1,000 bytes a call, as a raw file may.\"\"\"
            def __init__(self):
                self.taken = bytearray()
            def write(self, data):
                self.taken += data[:1000]
                return min(len(data), 1000)

        for options in [{}, {"sort": True}, {"directories": True}, {"sort": True, "directories": True}]:
            expected = trie.join_paths(b"\\0", **options)
            whole, sparing = io.BytesIO(), Sparing()
            assert trie.write_paths(whole, b"\\0", **options) == expected.count(b"\\0")
            trie.write_paths(sparing, b"\\0", **options)
            assert whole.getvalue() == bytes(sparing.taken) == expected, options

        class Failing:
            def __init__(self, result):
                self.calls, self.result = 0, result
            def write(self, data):
                self.calls += 1
                if self.calls == 3:
                    if self.result == "raise":
                        raise OSError(errno.ENOSPC, "No space left on device")
                    if self.result == "use":
                        len(trie)
                    return self.result
                return len(data)

        for result, error in [("raise", OSError), (None, BlockingIOError), (0, BlockingIOError),
                              ("use", RuntimeError)]:
            file = Failing(result)
            try:
                trie.write_paths(file)
            except error:
                assert file.calls == 3
            else:
                raise AssertionError(f"no {error.__name__}")
        assert len(trie) == len(trie.join_unique_paths().split(b"\\n")) - 1 > 100_000
    """)


def test_new_methods_leave_the_module_with_its_two_types():
    public = {name for name in vars(_pathtrie) if not name.startswith("_")}
    assert public == {"PathTrie", "PathTrieIterator"}


# Under an address-space limit that leaves room for a little more than the
# trie, each bulk method must fail with MemoryError and leave a trie that
# sequential insertion could have made, and that works once memory is back.
MEMORY_LIMITED = MEMORY_LIMIT_HELPERS + """
    from _pathtrie import PathTrie

    def chain(path):
        parts = path.split(b"/")
        return {b"/".join(parts[:length]) for length in range(1, len(parts) + 1)}

    paths = [b"d%d/%s/e%d" % (index % 1000, b"n" * 60, index) for index in range(400_000)]
    trie = PathTrie()
"""


# A sanitizer's own bookkeeping needs address space too while the trie grows,
# and fails hard when the limit takes it away; these run without one.
under_a_sanitizer = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's own allocations fail under the address-space limit")


@under_a_sanitizer
@pytest.mark.parametrize("call", [
    pytest.param("trie.insert_many(paths)", id="insert_many"),
    pytest.param("trie.insert_lines(data)", id="insert_lines"),
])
def test_insert_under_a_memory_limit_raises_memory_error(run_python, call):
    run_python(MEMORY_LIMITED + f"""
    data = b'\\n'.join(paths)  # made first, so that only the trie needs memory below
    raises_memory_error(2 << 20, lambda: {call})
    stored = set(trie.join_unique_paths().split(b"\\n")[:-1])
    complete = 0
    while complete < len(paths) and chain(paths[complete]) <= stored:
        complete += 1
    assert complete < len(paths)
    made = set().union(*map(chain, paths[:complete + 1]))
    assert set().union(*map(chain, paths[:complete])) <= stored <= made
    trie.insert_many(paths)
    assert trie.count_unique_paths() == len(set().union(*map(chain, paths)))
    """)


@pytest.mark.parametrize("call", [
    pytest.param("trie.join_unique_paths()", id="join_unique_paths"),
    pytest.param("trie.join_paths(sort=True, directories=True)", id="join_paths"),
    # Its walk runs on a thread of its own, whose stack a sanitizer makes too.
    pytest.param("trie.get_all_unique_paths()", id="get_all_unique_paths", marks=under_a_sanitizer),
])
def test_listing_under_a_memory_limit_raises_memory_error(run_python, call):
    run_python(MEMORY_LIMITED + f"""
    trie.insert_many(paths)
    expected = {call}
    raises_memory_error(len(trie.join_unique_paths()) // 2, lambda: {call})
    assert {call} == expected
    """)
