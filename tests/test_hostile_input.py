"""Misuse from Python code that must end in an exception or be cleaned up,
never crash, leak or reach the wrong core object. Each case runs in a child
process."""

import textwrap

import pytest


# Each builds `tries`, whose members hold iterators over themselves or over
# each other, and nothing else refers to them.
@pytest.mark.parametrize("build", [
    pytest.param("""
        class Trie(PathTrie):
            pass
        trie = Trie()
        trie.walker = iter(trie)
        tries = [trie]
    """, id="iterator in an attribute"),
    pytest.param("""
        class Trie(PathTrie):
            __slots__ = ("walker",)
        trie = Trie()
        trie.walker = iter(trie)
        tries = [trie]
    """, id="iterator in a slot"),
    pytest.param("""
        class Trie(PathTrie):
            pass
        trie = Trie()
        trie.insert("x/y")
        trie.walkers = [iter(trie), iter(trie)]
        next(trie.walkers[0])
        tries = [trie]
    """, id="walked iterators in a list"),
    pytest.param("""
        class Trie(PathTrie):
            pass
        tries = [Trie(), Trie()]
        tries[0].walker, tries[1].walker = iter(tries[1]), iter(tries[0])
    """, id="each holds the other's iterator"),
])
def test_cycles_through_an_iterator_are_collected(run_python, build):
    run_python(f"""
        import gc, weakref
        from _pathtrie import PathTrie

        def build():
            names = {{"PathTrie": PathTrie}}
            exec({textwrap.dedent(build)!r}, names)
            return names["tries"]

        tries = build()
        tries[0].insert("a/b")
        outside = iter(tries[0])
        freed = [weakref.ref(trie) for trie in tries]
        del tries
        gc.collect()
        assert freed[0]() is not None, "collected while an iterator outside the cycle holds it"
        assert "a/b" in list(outside)
        del outside
        gc.collect()
        assert [ref() for ref in freed] == [None] * len(freed), "a cycle through an iterator leaked"
    """)
