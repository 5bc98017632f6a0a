"""insert() into a large trie gathers its paths into a batch: every way of
reading the trie must see them as if each had gone in at once, errors must
come from the call that caused them, and nothing gathered may be lost."""

import random

import pytest

from _pathtrie import PathTrie
from conftest import MEMORY_LIMIT_HELPERS, SANITIZED
from pathmodel import nodes

# A trie of more nodes than a trie gathers from (2^16), built in one call:
# 700 directories and 70,000 files.
BASE_SOURCE = 'BASE = [f"base{index % 700}/file{index}" for index in range(70_000)]'
exec(BASE_SOURCE)


def scattered(count, seed=1, prefix="new"):
    """Paths in as many directories as paths, in no order: a trie gathers
    them, where it inserts at once paths that share their directory."""
    paths = [f"{prefix}{index}/sub{index % 7}/leaf{index}" for index in range(count)]
    random.Random(seed).shuffle(paths)
    return paths


@pytest.fixture
def large():
    trie = PathTrie()
    trie.insert_many(BASE)
    return trie


READS = {
    "count_unique_paths": lambda trie: trie.count_unique_paths(),
    "get_all_unique_paths": lambda trie: sorted(trie.get_all_unique_paths()),
    "join_unique_paths": lambda trie: sorted(trie.join_unique_paths().split(b"\n")),
    "join_paths": lambda trie: trie.join_paths(sort=True, directories=True),
    "iteration": lambda trie: sorted(trie),
    "count_unique_paths_by_hash": lambda trie: trie.count_unique_paths_by_hash(7),
    "join_unique_paths_by_hash": lambda trie: trie.join_unique_paths_by_hash(7, sort=True),
    "join_unique_paths_except_prefixes":
        lambda trie: sorted(trie.join_unique_paths_except_prefixes("base1/file1").split(b"\n")),
    "len": len,
    "contains": lambda trie: [path in trie for path in scattered(3_000) + scattered(2_000, seed=2, prefix="more")],
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_every_read_sees_every_earlier_insert(large, read):
    added = scattered(3_000)
    reference = PathTrie()
    reference.insert_many(BASE + added)
    for path in added:
        large.insert(path)
    assert read(large) == read(reference)
    # And again after more, since a read leaves the trie gathering anew.
    more = scattered(2_000, seed=2, prefix="more")
    for path in more:
        large.insert(path)
        reference.insert(path)
    assert read(large) == read(reference)
    assert large.count_unique_paths() == len(nodes(BASE + added + more))


def test_reads_between_inserts_see_each_one_and_a_burst_after_them(large):
    # Reads closer together than a batch worth grouping: the insertions go in
    # at once; a burst of more than that without a read is gathered again.
    reference = PathTrie()
    reference.insert_many(BASE)
    for path in scattered(2_000):
        large.insert(path)
        reference.insert(path)
        assert path in large
        assert len(large) == len(reference)
    burst = scattered(6_000, seed=2, prefix="burst")
    for path in burst:
        large.insert(path)
        reference.insert(path)
    assert sorted(large.join_unique_paths().split(b"\n")) == sorted(reference.join_unique_paths().split(b"\n"))
    walk = iter(large)
    for path in scattered(500, seed=3, prefix="walked"):
        next(walk)
        large.insert(path)
    assert len(large) == len(reference) + 3 * 500


def test_a_walk_sees_what_is_inserted_below_the_path_it_just_yielded(large):
    walk = iter(large)
    top = next(walk)
    added = {f"{top}/{name}" for name in scattered(500, prefix="child")}
    for path in added:
        large.insert(path)
    rest = list(walk)
    assert added <= set(rest)
    assert len(rest) + 1 == large.count_unique_paths()


def test_clear_drops_what_was_gathered(large):
    for path in scattered(1_000):
        large.insert(path)
    large.clear()
    assert large.count_unique_paths() == 0
    assert large.get_all_unique_paths() == []
    large.insert_many(BASE)
    for path in scattered(1_000, prefix="again"):
        large.insert(path)
    assert large.count_unique_paths() == len(nodes(BASE + scattered(1_000, prefix="again")))


@pytest.mark.parametrize("bad, error", [
    pytest.param(5, TypeError, id="int"),
    pytest.param(None, TypeError, id="None"),
    pytest.param("\udc80", TypeError, id="no UTF-8 form"),
])
def test_a_refused_path_is_refused_by_its_insert(large, bad, error):
    added = scattered(500)
    for path in added:
        large.insert(path)
    with pytest.raises(error):
        large.insert(bad)
    assert large.count_unique_paths() == len(nodes(BASE + added))


def test_paths_of_every_kind_are_gathered_as_inserted(large):
    # Bytes, bytearrays, "..", dropped pieces, a root component, non-UTF-8
    # bytes and long names, all through the batch.
    odd = [b"/abs/./x//y", bytearray(b"dot/../dot"), "rel/./", b"\xff\xfe/n", "l" * 300 + "/z", "", "/"]
    added = [f"{kind}{index}/leaf" for index, kind in enumerate(scattered(400))] + odd
    random.Random(3).shuffle(added)
    reference = PathTrie()
    reference.insert_many(BASE + added)
    for path in added:
        large.insert(path)
    assert sorted(large.join_unique_paths().split(b"\n")) == sorted(reference.join_unique_paths().split(b"\n"))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocations fail under the address-space limit")
def test_memory_error_while_placing_keeps_the_gathered_paths(run_python):
    # The gathered paths' long names need memory when they go into the
    # trie: under a limit, the read that places them raises MemoryError,
    # and once memory is back, every one of them is in.
    run_python(MEMORY_LIMIT_HELPERS + f"""
    import random
    from _pathtrie import PathTrie

    {BASE_SOURCE}
    trie = PathTrie()
    trie.insert_many(BASE)
    added = ["n%d-%s/sub/%s%d" % (index, "x" * 1000, "y" * 500, index) for index in range(4_000)]
    random.Random(4).shuffle(added)
    for path in added:
        trie.insert(path)
    raises_memory_error(1 << 20, trie.count_unique_paths)
    listing = set(trie.get_all_unique_paths())
    for path in added:
        assert path in listing, path
    assert trie.count_unique_paths() == len(listing) == 70_700 + 3 * len(added)
    """)


# Run in each legacy subinterpreter: a trie that gathers, read, and one left
# with its paths gathered when the interpreter goes.
IN_A_SUBINTERPRETER = f"""
import random
from _pathtrie import PathTrie
{BASE_SOURCE}
added = ["s%d/t/u%d" % (index, index) for index in range(2000)]
random.Random(5).shuffle(added)
trie = PathTrie()
trie.insert_many(BASE)
for path in added:
    trie.insert(path)
assert trie.count_unique_paths() == 70_700 + 3 * len(added)
kept = PathTrie()
kept.insert_many(BASE)
for path in added:
    kept.insert(path)
"""


def test_gathering_works_in_legacy_subinterpreters(run_python):
    run_python(f"""
        import _interpreters
        # Loaded in the main interpreter too: without that, the leak checker
        # reports pybind11's internals of each subinterpreter.
        import _pathtrie
        for _ in range(2):
            interpreter = _interpreters.create("legacy")
            failure = _interpreters.exec(interpreter, {IN_A_SUBINTERPRETER!r})
            assert failure is None, failure.formatted
            _interpreters.destroy(interpreter)
    """)
