"""The Python surface of PathTrie: arguments, errors, docstrings and types."""

import pathlib

import pytest

import _pathtrie
from _pathtrie import PathTrie


@pytest.mark.parametrize("call", [
    pytest.param(lambda t: t.insert(None), id="None"),
    pytest.param(lambda t: t.insert(3), id="int"),
    pytest.param(lambda t: t.insert(pathlib.PurePosixPath("a")), id="path object"),
    pytest.param(lambda t: t.insert(memoryview(b"a")), id="memoryview"),
    pytest.param(lambda t: t.insert(), id="no argument"),
    pytest.param(lambda t: t.insert("a", "b"), id="two arguments"),
    pytest.param(lambda t: t.insert(name="a"), id="unknown keyword"),
    pytest.param(lambda t: t.insert("\ud800"), id="lone surrogate"),
    pytest.param(lambda t: t.clear("a"), id="argument to clear"),
    pytest.param(lambda t: t.get_all_unique_paths(1), id="argument to listing"),
    pytest.param(lambda t: 3 in t, id="int in"),
    pytest.param(lambda t: "\ud800" in t, id="lone surrogate in"),
])
def test_bad_arguments_raise_type_error_and_change_nothing(trie, call):
    trie.insert("kept")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(trie)
    assert trie.get_all_unique_paths() == ["kept"]


class Text(str):
    pass


# trie.insert(path) with one path goes past pybind11's dispatch; a keyword
# goes through it. Either way the path is stored.
@pytest.mark.parametrize("call", [
    pytest.param(lambda t: t.insert("a/b"), id="str"),
    pytest.param(lambda t: t.insert(path="a/b"), id="keyword"),
    pytest.param(lambda t: PathTrie.insert(t, b"a/b"), id="unbound"),
    pytest.param(lambda t: t.insert(Text("a/b")), id="str subclass"),
    pytest.param(lambda t: t.insert(bytearray(b"a/./b/")), id="bytearray"),
])
def test_every_form_of_an_insert_call_stores_the_path(trie, call):
    assert call(trie) is None
    assert trie.get_all_unique_paths() == ["a", "a/b"]


def test_insert_returns_none_and_empty_path_changes_nothing(trie):
    assert trie.insert("") is None
    assert trie.clear() is None
    assert trie.get_all_unique_paths() == []


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        PathTrie("x")


def test_instances_take_no_new_attributes(trie):
    with pytest.raises(AttributeError):
        trie.anything = 1


def test_the_type_can_be_subclassed():
    class Named(PathTrie):
        pass

    named = Named()
    named.insert("a/b")
    assert named.get_all_unique_paths() == ["a", "a/b"]


def test_module_surface():
    assert _pathtrie.__doc__ == "High-performance unique path generator using a trie."
    assert PathTrie.__module__ == "_pathtrie"
    assert PathTrie.__qualname__ == "PathTrie"
    assert PathTrie.__doc__ is None
    public = {name for name in vars(_pathtrie) if not name.startswith("_")}
    assert public <= {"PathTrie", "PathTrieIterator"}


@pytest.mark.parametrize("method, doc", [
    ("__init__", "__init__(self: _pathtrie.PathTrie) -> None\n"),
    ("clear", "clear(self: _pathtrie.PathTrie) -> None\n\nClears the entire trie.\n"),
    ("insert", "insert(self: _pathtrie.PathTrie, path: str) -> None\n\n"
               "Inserts a single path into a trie.\n"),
    ("get_all_unique_paths", "get_all_unique_paths(self: _pathtrie.PathTrie) -> list[str]\n\n"
                             "Returns all unique paths as a list of strings.\n"),
    ("insert_many", "insert_many(self: _pathtrie.PathTrie, "
                    "paths: collections.abc.Iterable[str | bytes | bytearray]) -> int\n\n"
                    "Inserts every path of an iterable, as insert() would one after another; "
                    "returns the number of paths.\n"),
    ("insert_lines", "insert_lines(self: _pathtrie.PathTrie, data: collections.abc.Buffer, "
                     "separator: bytes = b'\\n') -> int\n\n"
                     "Inserts every record of a bytes-like object, split at a one-byte separator; "
                     "returns the number of records.\n"),
    ("join_unique_paths", "join_unique_paths(self: _pathtrie.PathTrie, "
                          "separator: bytes = b'\\n') -> bytes\n\n"
                          "Returns all unique paths as one bytes object, each path followed by the "
                          "separator.\n"),
    ("count_unique_paths", "count_unique_paths(self: _pathtrie.PathTrie) -> int\n\n"
                           "Returns the number of unique paths.\n"),
    ("join_paths", "join_paths(self: _pathtrie.PathTrie, separator: bytes = b'\\n', *, sort: bool = False, "
                   "directories: bool = False) -> bytes\n\n"
                   "Returns unique paths as one bytes object, each path followed by the separator: "
                   "sorted bytewise if sort is true, and only those with a path below them if "
                   "directories is true.\n"),
    ("__len__", "__len__(self: _pathtrie.PathTrie) -> int\n\nReturns the number of unique paths.\n"),
    ("__contains__", "__contains__(self: _pathtrie.PathTrie, path: str) -> bool\n\n"
                     "Returns whether a path, split and normalised as insert() does it, is stored.\n"),
])
def test_signatures_and_docstrings(method, doc):
    assert getattr(PathTrie, method).__doc__ == doc


@pytest.mark.parametrize("call", [
    "PathTrie.clear(None)",
    "PathTrie.get_all_unique_paths(None)",
    "PathTrie.insert(None, 'a')",
    "PathTrie.__new__(PathTrie).clear()",
    "PathTrie.__new__(PathTrie).insert('a')",
    "PathTrie.__new__(PathTrie).get_all_unique_paths()",
])
def test_calls_without_a_core_object_raise(raises_type_error_in_child, call):
    raises_type_error_in_child(call)


def test_init_after_new_makes_a_usable_trie():
    trie = PathTrie.__new__(PathTrie)
    trie.__init__()
    trie.insert("a")
    assert trie.get_all_unique_paths() == ["a"]


def test_second_init_keeps_the_contents(trie):
    trie.insert("a")
    trie.__init__()
    assert trie.get_all_unique_paths() == ["a"]
