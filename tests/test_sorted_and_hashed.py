"""The methods that pathtrie.dask's merges build on: insert_sorted and
insert_sorted_lines (the promise of sorted input checked as the keys go in,
and the edges of the first and the last key), the listing in buckets by
CRC-32 or by a keyed hash, the listing without the prefixes of a key, and the merge of sorted
listings. Each is checked against the model of what a trie stores, against
zlib, or against Python's sorted() of a set."""

import zlib

import pytest
from hypothesis import given, settings, strategies as st

from _pathtrie import PathTrie
from chosen_names import crc_colliding_paths
from pathmodel import nodes, spelling

# Names that sort just before, at and after '/' and '.', so that keys that
# share bytes end their components at different places.
NAMES = st.sampled_from([b"a", b"a-", b"a.b", b"a0", b"b", b"..", b"...", b"\xc3\xa9", b"a\0",
                         b"long-name-" * 3])
NORMAL_KEYS = st.lists(st.one_of(
    st.just(b"/"),
    st.tuples(st.booleans(), st.lists(NAMES, min_size=1, max_size=4)).map(
        lambda key: (b"/" if key[0] else b"") + b"/".join(key[1]))), max_size=30)
PIECES = st.sampled_from([b"", b".", b"..", b"a", b"a-", b"b", b"\xff", b"x" * 13])
RAW_PATHS = st.lists(st.lists(PIECES, max_size=5).map(b"/".join), max_size=30)


def implied(keys):
    return {spelling(node) for node in nodes(keys)}


def edge(key, keys):
    """The lengths of the prefixes of `key` that are paths `keys` imply."""
    paths = implied(keys)
    return [length for length in range(1, len(key) + 1) if key[:length] in paths]


def records(data, separator=b"\n"):
    return data.split(separator)[:-1]


def lines(keys):
    return b"".join(key + b"\n" for key in keys)


@settings(max_examples=300, derandomize=True, deadline=None, database=None)
@given(keys=NORMAL_KEYS)
def test_sorted_keys_go_in_with_the_edges_of_the_first_and_the_last(keys):
    keys.sort()
    expected = (len(keys), keys[0] if keys else None, keys[-1] if keys else None,
                edge(keys[0], keys) if keys else [], edge(keys[-1], keys) if keys else [], None)
    for fill in (lambda trie: trie.insert_sorted(keys),
                 lambda trie: trie.insert_sorted_lines(lines(keys))):
        trie = PathTrie()
        assert fill(trie) == expected
        assert sorted(records(trie.join_unique_paths())) == sorted(implied(keys))


@pytest.mark.parametrize("keys, inserted, problem", [
    pytest.param([b"a/c", b"a/b", b"z"], 1, ("unsorted", b"a/b"), id="unsorted"),
    pytest.param([b"a/b", b"a/b/c", b"a/b-x"], 2, ("unsorted", b"a/b-x"),
                 id="sorted by components, not bytes"),
    pytest.param([b"b", b"a\xff"], 1, ("unsorted", b"a\xff"), id="unsorted bytes"),
    pytest.param([b"a", b"a", b"/", b"/a"], 2, ("unsorted", b"/"), id="'/' sorts before names"),
    pytest.param([b"/", b"/a", b"a", b"a"], 4, None, id="equal keys and the root component"),
    pytest.param([b"a", b"b//c", b"a"], 1, ("not normal", b"b//c"), id="the first that breaks it"),
    *(pytest.param([b"a", key, b"z"], 1, ("not normal", key), id=f"not normal: {key!r}")
      for key in (b"", b".", b"./b", b"b/", b"b/.", b"b/./c", b"//b", b"/.", b"/b/")),
])
def test_the_first_key_that_breaks_the_promise_ends_the_insertion(keys, inserted, problem):
    for fill in (lambda trie: trie.insert_sorted(keys),
                 lambda trie: trie.insert_sorted_lines(lines(keys))):
        trie = PathTrie()
        found = fill(trie)
        assert (found[0], found[5]) == (inserted, problem)
        assert found[2] == keys[inserted - 1]  # the last key taken, which the refused one follows
        assert sorted(records(trie.join_unique_paths())) == sorted(implied(keys[:inserted]))


def test_insert_sorted_takes_str_as_utf8_and_names_a_bad_item():
    trie = PathTrie()
    assert trie.insert_sorted(["a/é", b"b", bytearray(b"c")])[:3] == (3, "a/é".encode(), b"c")
    with pytest.raises(TypeError, match=r"insert_sorted\(\): item 1 is int"):
        PathTrie().insert_sorted(["a", 1])
    with pytest.raises(TypeError):
        PathTrie().insert_sorted(("a", "b"))  # a list only: its items hold the keys' bytes


def check_buckets(trie, buckets, sort):
    """Checks the trie's buckets, joined and counted, against its listing split by zlib.crc32."""
    listing = records(trie.join_unique_paths(b"\0"), b"\0")
    expected = [[path for path in listing if zlib.crc32(path) % buckets == index]
                for index in range(buckets)]
    if sort:
        expected = [sorted(bucket) for bucket in expected]
    joined = trie.join_unique_paths_by_hash(buckets, b"\0", sort=sort)
    assert [records(bucket, b"\0") for bucket in joined] == expected
    assert trie.count_unique_paths_by_hash(buckets) == list(map(len, expected))


SORTS = pytest.mark.parametrize("sort", [False, True], ids=["in the listing's order", "sorted bytewise"])


@SORTS
@settings(max_examples=200, derandomize=True, deadline=None, database=None)
@given(paths=RAW_PATHS, buckets=st.integers(1, 9))
def test_buckets_hold_each_path_by_its_crc32(sort, paths, buckets):
    trie = PathTrie()
    trie.insert_many(paths)
    check_buckets(trie, buckets, sort)


@SORTS
@pytest.mark.parametrize("paths", [
    pytest.param([b"d%d/f%d" % (index % 101, index) for index in range(30_000)], id="many paths, spread evenly"),
    pytest.param([b"n" * 100_000, b"a/b", b"c"], id="one path far longer than the rest"),
    pytest.param([b"x" * 5_000 + b"/%d" % index for index in range(12)], id="a few long paths"),
])
def test_a_bucket_gets_the_room_it_needs_however_paths_spread(sort, paths):
    # Buckets are made with room for about an even share: where one needs
    # more, it must still come whole.
    trie = PathTrie()
    trie.insert_many(paths)
    for buckets in (1, 2, 7, 64):
        check_buckets(trie, buckets, sort)


@SORTS
def test_a_keyed_split_is_the_same_in_every_trie_and_spreads_chosen_names(sort):
    buckets = 8
    paths = crc_colliding_paths(8_000, buckets)
    assert all(zlib.crc32(path) % buckets == 0 for path in paths)
    key = bytes(range(16))
    # Two tries under one key, with paths in common and of their own: a
    # path's bucket must not depend on which trie holds it.
    placed = []
    for share in (paths[:6_000], paths[2_000:]):
        trie = PathTrie()
        trie.insert_many(share)
        joined = [records(bucket) for bucket in trie.join_unique_paths_by_hash(buckets, sort=sort, key=key)]
        assert trie.count_unique_paths_by_hash(buckets, key=key) == list(map(len, joined))
        assert sorted(path for bucket in joined for path in bucket) == sorted(records(trie.join_unique_paths()))
        if sort:
            assert joined == [sorted(bucket) for bucket in joined]
        placed.append({path: index for index, bucket in enumerate(joined) for path in bucket})
        sizes = list(map(len, joined))
        assert max(sizes) <= 1.25 * sum(sizes) / buckets
    common = placed[0].keys() & placed[1].keys()
    assert len(common) > 4_000
    assert all(placed[0][path] == placed[1][path] for path in common)
    # Another key places the same paths otherwise.
    other = PathTrie()
    other.insert_many(paths[:6_000])
    moved = [records(bucket) for bucket in other.join_unique_paths_by_hash(buckets, key=bytes(16))]
    assert sum(placed[0][path] != index for index, bucket in enumerate(moved) for path in bucket) > 1_000


@pytest.mark.parametrize("call", [
    pytest.param(lambda trie: trie.count_unique_paths_by_hash(2, key=b"short"), id="key too short"),
    pytest.param(lambda trie: trie.join_unique_paths_by_hash(2, key=bytes(17)), id="key too long"),
    pytest.param(lambda trie: trie.count_unique_paths_by_hash(0), id="count in no bucket"),
    pytest.param(lambda trie: trie.join_unique_paths_by_hash(0), id="join in no bucket"),
    pytest.param(lambda trie: trie.join_unique_paths_by_hash(2, b"/"), id="slash as separator"),
    pytest.param(lambda trie: trie.join_unique_paths_except_prefixes("a", b""), id="empty separator"),
    pytest.param(lambda trie: trie.insert_sorted_lines(b"a", b"\r\n"), id="two-byte separator"),
    pytest.param(lambda trie: trie.merge_sorted_listings([b"a\n"], b""), id="merge without a separator"),
    pytest.param(lambda trie: trie.count_merged_listings([b"a\n"], b"ab"), id="count with two separators"),
])
def test_bad_arguments_raise_value_error(call):
    trie = PathTrie()
    trie.insert("kept")
    with pytest.raises(ValueError):
        call(trie)
    assert trie.get_all_unique_paths() == ["kept"]


@settings(max_examples=300, derandomize=True, deadline=None, database=None)
@given(runs=st.lists(st.tuples(st.sets(st.lists(NAMES, min_size=1, max_size=3).map(b"/".join), max_size=12),
                               st.booleans()), max_size=6))
def test_sorted_listings_merge_into_each_record_once_in_byte_order(runs):
    # Some runs lack the separator after their last record, as a record
    # split by insert_lines() may.
    listings = [lines(sorted(run)).removesuffix(b"\n" if cut else b"") for run, cut in runs]
    merged = PathTrie.merge_sorted_listings(listings)
    assert records(merged) == sorted(set().union(*(run for run, _ in runs)))
    assert PathTrie.count_merged_listings(listings) == len(records(merged))


@pytest.mark.parametrize("method", ["merge_sorted_listings", "count_merged_listings"])
def test_merge_takes_a_list_of_bytes_and_skips_empty_records(method):
    merge = getattr(PathTrie, method)
    assert merge([b"\0a\0\0c\0", b"", b"b\0c"], b"\0") == (b"a\0b\0c\0" if method.startswith("merge") else 3)
    with pytest.raises(TypeError, match=rf"{method}\(\): item 1 is bytearray"):
        merge([b"a\n", bytearray(b"b\n")])


@settings(max_examples=200, derandomize=True, deadline=None, database=None)
@given(paths=RAW_PATHS, key=st.lists(PIECES, max_size=5).map(b"/".join))
def test_the_listing_without_the_prefixes_of_a_key(paths, key):
    trie = PathTrie()
    trie.insert_many(paths)
    listing = records(trie.join_unique_paths())
    assert records(trie.join_unique_paths_except_prefixes(key)) == [
        path for path in listing if not key.startswith(path)]
