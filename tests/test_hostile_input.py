"""Misuse from Python code that must end in an exception or be cleaned up,
never crash, leak or reach the wrong core object. Each case runs in a child
process."""

import os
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


# Each `setup` makes `victim`, `swap` changes its class (or the bases of its
# class) to one whose methods would reach a core object of another type, and
# `misuse` calls such a method. The swap or the call must raise TypeError; if
# the swap was refused, `own_use` checks that the victim still works as itself.
@pytest.mark.parametrize("setup, swap, misuse, own_use", [
    pytest.param(
        "victim = iter(trie)",
        "victim.__class__ = PathTrie",
        "victim.insert('x/' * 1000)",
        "assert list(victim) == ['a', 'a/b']",
        id="iterator as a trie"),
    pytest.param(
        "victim = trie",
        "victim.__class__ = PathTrieIterator",
        "next(victim)",
        "assert victim.get_all_unique_paths() == ['a', 'a/b']",
        id="trie as an iterator"),
    pytest.param(
        "class Trie(PathTrie): pass\n"
        "victim = Trie()\n"
        "victim.insert('a/b')",
        "class Both(PathTrie, PathTrieIterator): pass\n"
        "victim.__class__ = Both",
        "next(victim)",
        "assert victim.get_all_unique_paths() == ['a', 'a/b']",
        id="trie subclass as a subclass of both"),
    pytest.param(
        "class Trie(PathTrie): pass\n"
        "victim = Trie()\n"
        "victim.insert('a/b')",
        "Trie.__bases__ = (PathTrieIterator,)",
        "next(victim)",
        "assert victim.get_all_unique_paths() == ['a', 'a/b']",
        id="trie subclass rebased on the iterator"),
])
def test_class_swaps_never_reach_a_core_object_of_another_type(
        run_python, setup, swap, misuse, own_use):
    run_python(swap_then_misuse(setup, swap, misuse, own_use))


def test_another_modules_pybind11_object_never_reaches_a_trie(run_python):
    modules = os.environ.get("PATHTRIE_TEST_MODULES")
    if modules is None:
        pytest.skip("PATHTRIE_TEST_MODULES is not set (tools/test sets it)")
    run_python(swap_then_misuse(
        f"import sys\nsys.path.insert(0, {modules!r})\n"
        "from _other_pybind11 import Image\nvictim = Image(4, 4)",
        "victim.__class__ = PathTrie",
        "victim.insert('x/' * 1000)",
        "assert type(victim) is Image"))


def swap_then_misuse(setup, swap, misuse, own_use):
    return f"""
        from _pathtrie import PathTrie, PathTrieIterator
        trie = PathTrie()
        trie.insert("a/b")
        exec({setup!r})
        try:
            exec({swap!r})
        except TypeError:
            exec({own_use!r})
        else:
            try:
                exec({misuse!r})
            except TypeError:
                pass
            else:
                raise AssertionError("a swapped object reached a core object of another type")
    """


def test_class_swaps_between_the_two_types_and_their_subclasses_are_refused(run_python):
    run_python("""
        from _pathtrie import PathTrie, PathTrieIterator

        def family(base):
            return [base] + [type(f"{base.__name__}{kind}", (base,), body) for kind, body in
                             [("WithDict", {}), ("NoSlots", {"__slots__": ()}),
                              ("OneSlot", {"__slots__": ("extra",)})]]

        tries, iterators = family(PathTrie), family(PathTrieIterator)
        allowed = []
        for sources, targets in [(tries, iterators), (iterators, tries)]:
            for source in sources:
                for target in targets:
                    victim = source.__new__(source)
                    try:
                        victim.__class__ = target
                    except TypeError:
                        continue
                    allowed.append(f"{source.__name__} -> {target.__name__}")
                    victim.__class__ = source
        assert allowed == [], allowed
    """)


# Each `setup` fills `trie` and prepares `call`, which needs far more memory
# than the limit leaves; glibc is kept from serving large blocks from memory
# it already has, and the sanitizer's allocator from aborting.
@pytest.mark.parametrize("setup, call", [
    pytest.param("for index in range(100_000):\n"
                 "    trie.insert(f'{index}/a/b/c/d/e/f/g/h/i')",
                 "trie.get_all_unique_paths()", id="listing"),
    pytest.param("text = 'é' * 8_000_000", "trie.insert(text)", id="UTF-8 form of a str"),
])
def test_running_out_of_memory_raises_memory_error_and_changes_nothing(run_python, setup, call):
    run_python(f"""
        import os, resource, traceback
        from _pathtrie import PathTrie
        trie = PathTrie()
        trie.insert("kept/path")
        names = {{"trie": trie}}
        exec({setup!r}, names)
        call = compile({call!r}, "<call>", "exec")
        before = trie.get_all_unique_paths()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2 * 1024 * 1024, hard))
        try:
            exec(call, names)
        except MemoryError as error:
            raised = error
        else:
            raised = None
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert raised is not None, "no MemoryError"
        assert traceback.extract_tb(raised.__traceback__)[-1].filename == "<call>", (
            "MemoryError came from elsewhere than the call")
        assert trie.get_all_unique_paths() == before
        trie.insert("after/the/limit")
        assert trie.get_all_unique_paths().count("after/the/limit") == 1
    """, env={"MALLOC_MMAP_THRESHOLD_": "131072",
              "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"})
