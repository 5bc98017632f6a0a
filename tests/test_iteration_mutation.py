"""Changing a trie while an iterator walks it, and walking very deep tries.

Each case runs in a child process with glibc told to scribble over freed
memory, so that a read of a freed node shows up instead of passing by luck.
"""

import pytest

SCRIBBLE = {"MALLOC_PERTURB_": "165"}


def test_clear_between_steps_ends_the_walk_for_good(run_python):
    run_python("""
        from _pathtrie import PathTrie
        trie = PathTrie()
        for index in range(300):
            trie.insert(f"dir{index % 7}/sub{index}/leaf")
        iterator = iter(trie)
        first = [next(iterator) for _ in range(50)]
        trie.clear()
        for index in range(300):
            trie.insert(f"new{index}/x/y/z")
        for _ in range(3):
            try:
                next(iterator)
            except StopIteration:
                pass
            else:
                raise AssertionError("a cleared trie's iterator went on")
        assert len(first) == 50
        assert len(list(iter(trie))) == 1200
    """, env=SCRIBBLE)


@pytest.mark.parametrize("where", ["the map being walked", "maps below and above"])
def test_inserts_that_rehash_maps_mid_walk_never_fail(run_python, where):
    # A node with hundreds of children is walked while thousands more are added,
    # which rehashes its map (and others) many times between two steps.
    run_python(f"""
        from _pathtrie import PathTrie
        trie = PathTrie()
        for index in range(400):
            trie.insert(f"wide/child{{index}}/grandchild")
        iterator = iter(trie)
        yielded = [next(iterator) for _ in range(30)]
        for round in range(20):
            for index in range(500):
                if {where!r} == "the map being walked":
                    trie.insert(f"wide/round{{round}}-{{index}}")
                else:
                    trie.insert(f"wide/child{{index % 400}}/more{{round}}-{{index}}")
                    trie.insert(f"top{{round}}-{{index}}")
            yielded.append(next(iterator))
        final = set(trie.get_all_unique_paths())
        for path in iterator:
            yielded.append(path)
            assert len(yielded) <= 2 * len(final), "the walk does not end"
        assert set(yielded) <= final, "yielded a path that is not in the trie"
    """, env=SCRIBBLE)


def test_walking_a_million_component_chain(run_python):
    # 'd/..' pieces keep every iterator path short while the trie gets deep.
    run_python("""
        from _pathtrie import PathTrie
        trie = PathTrie()
        trie.insert("/".join(["d", ".."] * 500_000))
        count = 0
        for count, path in enumerate(trie, 1):
            assert path == ("d" if count == 1 else "/d" if count % 2 else "/"), (count, path)
        assert count == 1_000_000
    """)
