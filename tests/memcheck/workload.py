"""A short workload over the whole module, run under valgrind's memcheck by
tools/check: insert, list, iterate, change the trie mid-walk, clear, a deep
chain, bytes that are not UTF-8, a trie in a cycle with its own iterator,
legacy subinterpreters and refused class swaps."""

import _interpreters
import gc
import weakref

import _pathtrie

trie = _pathtrie.PathTrie()
for index in range(3000):
    trie.insert(f"/srv/data/{index % 37}/file-{index}.txt")
    trie.insert(f"rel/./x//{index % 11}/../y")
trie.insert(b"raw/\xff\xfe")
trie.insert(bytearray(b"raw/ok"))

try:
    trie.get_all_unique_paths()
except UnicodeDecodeError:
    pass
else:
    raise AssertionError("a non-UTF-8 path was listed")



def walk(iterator, limit=None):
    """Steps `iterator` up to `limit` times (to its end if None), skipping the
    paths that do not decode; returns (paths, decode errors)."""
    paths = errors = 0
    while limit is None or paths + errors < limit:
        try:
            next(iterator)
            paths += 1
        except UnicodeDecodeError:
            errors += 1
        except StopIteration:
            break
    return paths, errors


for iterator in (iter(trie), iter(trie)):
    paths, errors = walk(iterator)
    assert errors == 1 and paths > 3000

iterator = iter(trie)
walk(iterator, 100)
for index in range(2000):
    trie.insert(f"/srv/data/{index % 37}/more-{index}")
    trie.insert(f"top-{index}")
walk(iterator)

iterator = iter(trie)
next(iterator)
trie.clear()
assert list(iterator) == []
trie.insert("after/clear")
assert trie.get_all_unique_paths() == ["after", "after/clear"]

trie.insert("/".join(["d", ".."] * 50_000))
assert sum(1 for _ in trie) == 2 + 100_000
kept = iter(trie)
del trie
assert next(kept) in ("after", "d")


# A trie that holds an iterator over itself is freed by the cycle collector.
class Holder(_pathtrie.PathTrie):
    pass


holder = Holder()
holder.insert("held/a/b")
holder.walker = iter(holder)
next(holder.walker)
freed = weakref.ref(holder)
del holder
gc.collect()
assert freed() is None, "a trie in a cycle with its own iterator leaked"

# Each legacy subinterpreter loads the module with types of its own, which die
# with it; calls in the main interpreter go on working after that.
IN_SUBINTERPRETER = """
import _pathtrie
trie = _pathtrie.PathTrie()
trie.insert("sub/a/b")
assert list(iter(trie)) == trie.get_all_unique_paths() == ["sub", "sub/a", "sub/a/b"]
"""
main = _pathtrie.PathTrie()
main.insert("main/a")
for _ in range(2):
    interpreter = _interpreters.create("legacy")
    failure = _interpreters.exec(interpreter, IN_SUBINTERPRETER)
    assert failure is None, failure
    _interpreters.destroy(interpreter)
    assert list(main) == main.get_all_unique_paths() == ["main", "main/a"]
assert sum(1 for _ in kept) == 1 + 100_000

# Neither type's objects can take the other's class, so no method reaches a
# core object of the other type.
walker = iter(main)
for victim, other in [(main, _pathtrie.PathTrieIterator), (walker, _pathtrie.PathTrie)]:
    try:
        victim.__class__ = other
    except TypeError:
        pass
    else:
        raise AssertionError(f"{type(victim).__name__} took the class {other.__name__}")
assert list(walker) == main.get_all_unique_paths()
print("memcheck workload done")
