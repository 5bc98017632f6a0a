"""Lazy iteration over a PathTrie through PathTrieIterator."""

import pytest
from hypothesis import given, settings, strategies as st

import _pathtrie
from _pathtrie import PathTrie, PathTrieIterator
from pathmodel import iteration_from_listing


def filled(*paths):
    trie = PathTrie()
    for path in paths:
        trie.insert(path)
    return trie


# Every node in these samples has at most one child, so the order is fixed.
@pytest.mark.parametrize("path, expected", [
    ("/", ["/"]),
    ("a/b/c", ["a", "a/b", "a/b/c"]),
    ("/a/b", ["/", "/a", "/a/b"]),
    ("/a/../b", ["/", "/a", "/", "/b"]),
    ("a/..", ["a", "/"]),
    ("..", ["/"]),
    ("../x", ["/", "/x"]),
    ("../..", ["/", "/"]),
    ("/..", ["/", "/"]),
    ("a/b/..", ["a", "a/b", "a"]),
    ("a/b/../c", ["a", "a/b", "a", "a/c"]),
    ("/a/b/../../c", ["/", "/a", "/a/b", "/a", "/", "/c"]),
    ("a/...", ["a", "a/..."]),
    ("a/..b/.x", ["a", "a/..b", "a/..b/.x"]),
])
def test_iteration_resolves_dotdot(path, expected):
    assert list(filled(path)) == expected


def cleared(*paths):
    trie = filled(*paths)
    trie.clear()
    return trie


@pytest.mark.parametrize("trie", [
    pytest.param(PathTrie(), id="new"),
    pytest.param(filled(""), id="empty path"),
    pytest.param(filled("."), id="dot"),
    pytest.param(cleared("a/b"), id="cleared"),
])
def test_empty_trie_yields_nothing_ever(trie):
    iterator = iter(trie)
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(iterator)
    assert list(trie) == []


def test_exhausted_iterator_stays_exhausted_with_an_empty_message():
    iterator = iter(filled("a"))
    assert next(iterator) == "a"
    for _ in range(3):
        with pytest.raises(StopIteration) as stop:
            next(iterator)
        assert str(stop.value) == ""


def test_iter_of_an_iterator_is_itself_and_loops_continue_from_its_position():
    iterator = iter(filled("a/b/c"))
    assert iter(iterator) is iterator
    assert next(iterator) == "a"
    assert [path for path in iterator] == ["a/b", "a/b/c"]


def test_iterators_are_new_and_independent():
    trie = filled("a/b/c")
    first, second = iter(trie), iter(trie)
    assert first is not second
    assert type(first) is PathTrieIterator
    assert next(first) == "a" and next(first) == "a/b"
    assert list(second) == ["a", "a/b", "a/b/c"]
    assert list(first) == ["a/b/c"]


def test_non_utf8_path_raises_once_and_the_walk_goes_on():
    iterator = iter(filled("x/y", b"x/\xff"))
    paths, failures = [], 0
    while True:
        try:
            paths.append(next(iterator))
        except UnicodeDecodeError:
            failures += 1
        except StopIteration:
            break
    assert sorted(paths) == ["x", "x/y"]
    assert failures == 1


def test_iterator_type_has_no_constructor():
    with pytest.raises(TypeError, match=r"^_pathtrie\.PathTrieIterator: No constructor defined!$"):
        PathTrieIterator()
    with pytest.raises(TypeError, match="No constructor defined!"):
        PathTrieIterator(PathTrie())


@pytest.mark.parametrize("method, doc", [
    (PathTrie.__iter__, "__iter__(self: _pathtrie.PathTrie) -> _pathtrie.PathTrieIterator\n\n"
                        "Returns all unique paths as a generator of strings.\n"),
    (PathTrieIterator.__iter__,
     "__iter__(self: _pathtrie.PathTrieIterator) -> _pathtrie.PathTrieIterator\n\n"
     "Returns self as an iterator.\n"),
    (PathTrieIterator.__next__, "__next__(self: _pathtrie.PathTrieIterator) -> str\n\n"
                                "Returns the next unique path string.\n"),
], ids=["PathTrie.__iter__", "PathTrieIterator.__iter__", "PathTrieIterator.__next__"])
def test_signatures_and_docstrings(method, doc):
    assert method.__doc__ == doc


def test_iterator_type_surface():
    assert PathTrieIterator.__module__ == "_pathtrie"
    assert PathTrieIterator.__qualname__ == "PathTrieIterator"
    assert PathTrieIterator.__doc__ is None
    assert list(vars(_pathtrie)).index("PathTrieIterator") < list(vars(_pathtrie)).index("PathTrie")


def test_iterator_keeps_its_trie_alive(run_python):
    run_python("""
        import gc
        from _pathtrie import PathTrie
        trie = PathTrie()
        for path in ["a/b/c", "a/d", "/x/y"]:
            trie.insert(path)
        expected = trie.get_all_unique_paths()
        iterator = iter(trie)
        del trie
        gc.collect()
        filler = [PathTrie() for _ in range(1000)]
        for other in filler:
            other.insert("junk/" * 20)
        assert list(iterator) == expected
    """, env={"MALLOC_PERTURB_": "165"})


@pytest.mark.parametrize("call", [
    "PathTrieIterator.__next__(None)",
    "PathTrieIterator.__iter__(None)",
    "PathTrie.__iter__(None)",
    "PathTrieIterator.__new__(PathTrieIterator).__next__()",
    "PathTrieIterator.__new__(PathTrieIterator).__iter__()",
    "iter(PathTrie.__new__(PathTrie))",
    "PathTrie.__iter__(5)",
    "PathTrie.__iter__(iter(PathTrie()))",
])
def test_calls_without_a_core_object_raise(raises_type_error_in_child, call):
    raises_type_error_in_child(call)


pieces = st.sampled_from(["", ".", "..", "...", "a", "b", " ", "é", "/"])
paths = st.lists(pieces, max_size=7).map("/".join)


@settings(max_examples=400, derandomize=True, deadline=None, database=None)
@given(st.lists(paths, max_size=12))
def test_iteration_follows_the_listing_order_with_dotdot_resolved(inserted):
    trie = filled(*inserted)
    listing = trie.get_all_unique_paths()
    assert list(trie) == iteration_from_listing(listing, inserted)
    if not any(".." in path.split("/") for path in inserted):
        assert list(trie) == listing
