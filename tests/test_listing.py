"""What insert stores and get_all_unique_paths lists."""

import pytest
from hypothesis import given, settings, strategies as st

import _pathtrie
from pathmodel import assert_listing, components, nodes


def listing_of(*paths):
    trie = _pathtrie.PathTrie()
    for path in paths:
        trie.insert(path)
    return trie.get_all_unique_paths()


# Every node in these samples has at most one child, so the order is fixed.
@pytest.mark.parametrize("paths, expected", [
    pytest.param([""], [], id="empty path stores nothing"),
    pytest.param(["."], [], id="dot stores nothing"),
    pytest.param(["./"], [], id="dot slash stores nothing"),
    pytest.param(["/"], ["/"], id="slash is the root component"),
    pytest.param(["//"], ["/"], id="double slash is the root component"),
    pytest.param(["///", "/"], ["/"], id="root component stored once"),
    pytest.param(["/."], ["/"], id="slash dot is the root component"),
    pytest.param(["./a/."], ["a"], id="dots around a component vanish"),
    pytest.param(["a/"], ["a"], id="trailing slash dropped"),
    pytest.param(["a//b"], ["a", "a/b"], id="doubled slash dropped"),
    pytest.param(["a/b/c"], ["a", "a/b", "a/b/c"], id="every prefix listed"),
    pytest.param(["/a/b"], ["/", "/a", "/a/b"], id="absolute path"),
    pytest.param(["//a//b//"], ["/", "/a", "/a/b"], id="no path begins with two slashes"),
    pytest.param(["/./a"], ["/", "/a"], id="dot after the root component"),
    pytest.param([" /a"], [" ", " /a"], id="only the first byte makes a path absolute"),
    pytest.param(["a/b/c", "a/b"], ["a", "a/b", "a/b/c"], id="reinsert a prefix"),
    pytest.param(["a/b", "a/b"], ["a", "a/b"], id="reinsert the same path"),
    pytest.param([".."], [".."], id="dotdot is an ordinary component"),
    pytest.param(["/.."], ["/", "/.."], id="dotdot below the root component"),
    pytest.param(["a/../b"], ["a", "a/..", "a/../b"], id="dotdot not resolved"),
    pytest.param(["a/b/../../c"], ["a", "a/b", "a/b/..", "a/b/../..", "a/b/../../c"],
                 id="dotdot twice not resolved"),
    pytest.param(["..."], ["..."], id="three dots"),
    pytest.param([".a/..b"], [".a", ".a/..b"], id="dotted names"),
    pytest.param(["a."], ["a."], id="trailing dot in a name"),
    pytest.param([" a / b "], [" a ", " a / b "], id="blanks kept"),
    pytest.param(["a\\b"], ["a\\b"], id="backslash is an ordinary byte"),
    pytest.param(["a\x00b"], ["a\x00b"], id="zero byte is an ordinary byte"),
    pytest.param(["é/ü"], ["é", "é/ü"], id="non-ascii text round-trips"),
])
def test_listing_of_single_chains(paths, expected):
    assert listing_of(*paths) == expected


@pytest.mark.parametrize("paths", [
    pytest.param(["a/b/c", "a/b/d"], id="two leaves below one node"),
    pytest.param(["a/b", "/a/b"], id="relative and absolute trees apart"),
    pytest.param(["x/y", "b", "a"], id="subtree directly after its root"),
    pytest.param(["A", "a", "a\x00", "a\\"], id="bytes compare exactly"),
    pytest.param(["a/b", "b/a", "a/b/c/d", "/a/b", "/c"], id="mixed"),
])
def test_listing_is_a_preorder_of_the_stored_tree(paths):
    assert_listing(listing_of(*paths), paths)


def test_bytes_bytearray_str_and_keyword_store_the_same():
    tries = [_pathtrie.PathTrie() for _ in range(4)]
    tries[0].insert("a/é")
    tries[1].insert("a/é".encode())
    tries[2].insert(bytearray("a/é".encode()))
    tries[3].insert(path="a/é")
    assert len({tuple(t.get_all_unique_paths()) for t in tries}) == 1
    assert sorted(tries[0].get_all_unique_paths()) == ["a", "a/é"]


def test_subclasses_of_str_and_bytes_are_accepted(trie):
    class Text(str):
        pass

    class Data(bytes):
        pass

    trie.insert(Text("a"))
    trie.insert(Data(b"b"))
    assert sorted(trie.get_all_unique_paths()) == ["a", "b"]


def test_listing_is_stable_and_fresh_each_call(trie):
    for path in ["x/y", "b", "a", "x/z/w"]:
        trie.insert(path)
    first, second = trie.get_all_unique_paths(), trie.get_all_unique_paths()
    assert first == second
    assert first is not second


def test_clear_empties_and_the_trie_refills(trie):
    trie.clear()
    assert trie.get_all_unique_paths() == []
    trie.insert("/a/b")
    trie.clear()
    assert trie.get_all_unique_paths() == []
    trie.insert("c")
    assert trie.get_all_unique_paths() == ["c"]


def test_non_utf8_bytes_fail_every_listing_until_clear(trie):
    trie.insert("ok")
    trie.insert(b"\xff")
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            trie.get_all_unique_paths()
    trie.clear()
    trie.insert("ok")
    assert trie.get_all_unique_paths() == ["ok"]


# A large trie is listed from blocks that a walk on another thread fills
# ahead; on one processor the walk stays on the caller's. Either way the list
# is the iterator's, and a path that fails to decode midway ends the walk
# (a walk left running would hang the child or crash it at exit).
@pytest.mark.parametrize("processors", ["one", "every"])
def test_a_large_listing_is_the_walks_on_any_number_of_processors(run_python, processors):
    run_python(f"""
        import os
        import _pathtrie

        if {processors == "one"}:
            os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        trie = _pathtrie.PathTrie()
        trie.insert_many(f"d{{index % 97}}/e{{index % 1009}}/f{{index}}" for index in range(100_000))
        listed = trie.get_all_unique_paths()
        assert listed == list(trie)
        assert len(listed) == len(trie) > 100_000
        trie.insert(b"d5/\\xff")
        for _ in range(3):
            try:
                trie.get_all_unique_paths()
            except UnicodeDecodeError:
                pass
            else:
                raise AssertionError("no UnicodeDecodeError")
        trie.clear()
        trie.insert("a/b")
        assert trie.get_all_unique_paths() == ["a", "a/b"]
    """)


pieces = st.sampled_from(["", ".", "..", "...", "a", "b", " ", "a b", "é", "ü/", "/"])
paths = st.one_of(
    st.lists(pieces, max_size=6).map("/".join),
    st.text(alphabet="ab./ é", max_size=12),
)


@settings(max_examples=400, derandomize=True, deadline=None, database=None)
@given(st.lists(paths, max_size=12))
def test_listing_matches_the_model(inserted):
    assert_listing(listing_of(*inserted), inserted)


def sibling_order(trie):
    trie.insert_many(f"dir/{index}" for index in range(64))
    return trie.get_all_unique_paths()


def test_every_trie_orders_its_directories_its_own_way(run_python):
    # Each trie hashes under a key of its own, so no listing can give another
    # trie's order, not even under one PYTHONHASHSEED (64 siblings make a
    # repeat by chance impossible in practice).
    first, second = _pathtrie.PathTrie(), _pathtrie.PathTrie()
    assert sibling_order(first) != sibling_order(second)
    assert sibling_order(first) == sibling_order(first)
    script = """
        from _pathtrie import PathTrie
        trie = PathTrie()
        trie.insert_many(f"dir/{index}" for index in range(64))
        print(" ".join(trie.get_all_unique_paths()))
    """
    listed = [run_python(script, env={"PYTHONHASHSEED": "1"}).stdout for _ in range(2)]
    assert listed[0] != listed[1]
    assert sorted(listed[0].split()) == sorted(listed[1].split())


@settings(max_examples=400, derandomize=True, deadline=None, database=None)
@given(st.lists(paths, max_size=12), st.lists(paths, max_size=12))
def test_len_and_in_answer_for_the_stored_nodes(inserted, asked):
    trie = _pathtrie.PathTrie()
    trie.insert_many(inserted)
    stored = nodes(inserted)
    assert len(trie) == len(stored) == trie.count_unique_paths()
    assert bool(trie) == bool(stored)
    for path in inserted + asked:
        chain = tuple(components(path))
        for form in (path, path.encode(), bytearray(path.encode())):
            assert (form in trie) == (bool(chain) and chain in stored), form


@pytest.mark.parametrize("path, stored", [
    pytest.param("x/..", True, id="dotdot as the listing keeps it"),
    pytest.param("./x//../", True, id="normalised as insert normalises"),
    pytest.param("x", True, id="a prefix"),
    pytest.param("/", True, id="the root component"),
    pytest.param("//", True, id="the root component, doubled"),
    pytest.param("/x", False, id="absolute is another path"),
    pytest.param("x/../y", False, id="below a stored path"),
    pytest.param("", False, id="the empty path"),
    pytest.param(".", False, id="a path of no components"),
])
def test_in_takes_the_path_as_insert_takes_it(trie, path, stored):
    trie.insert("x/..")
    trie.insert("/a")
    assert (path in trie) is stored
