"""Changing a trie while an iterator walks it, and walking very deep tries.

Each case runs in a child process with glibc told to scribble over freed
memory, so that a read of a freed node shows up instead of passing by luck.
"""

import pytest

from conftest import SANITIZED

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


@pytest.mark.parametrize("where", ["the table being walked", "tables below and above"])
def test_inserts_that_grow_tables_mid_walk_keep_the_walk_exact(run_python, where):
    # A node with hundreds of children is walked while thousands more are added,
    # which grows its table (and others) many times between two steps.
    run_python(f"""
        from _pathtrie import PathTrie
        trie = PathTrie()
        for index in range(400):
            trie.insert(f"wide/child{{index}}/grandchild")
        at_start = set(trie.get_all_unique_paths())
        iterator = iter(trie)
        yielded = [next(iterator) for _ in range(30)]
        for round in range(20):
            for index in range(500):
                if {where!r} == "the table being walked":
                    trie.insert(f"wide/round{{round}}-{{index}}")
                else:
                    trie.insert(f"wide/child{{index % 400}}/more{{round}}-{{index}}")
                    trie.insert(f"top{{round}}-{{index}}")
            yielded.append(next(iterator))
        yielded.extend(iterator)
        final = set(trie.get_all_unique_paths())
        assert len(yielded) == len(set(yielded)), "a path came twice"
        assert at_start <= set(yielded) <= final
    """, env=SCRIBBLE)


def test_a_crawler_that_inserts_while_it_walks_takes_at_most_one_step_per_path(run_python):
    # Inserts below, beside and away from each path just yielded; the walk
    # used to repeat whole subtrees, quadratically in its depth.
    run_python("""
        from _pathtrie import PathTrie
        trie = PathTrie()
        for i in range(8):
            for j in range(3):
                trie.insert(f"r{i}/c{j}")
        at_start = set(trie.get_all_unique_paths())
        iterator = iter(trie)
        yielded = []
        for step in range(400):
            path = next(iterator)
            yielded.append(path)
            parent = path.rsplit("/", 1)[0] if "/" in path else ""
            for k in range(16):
                trie.insert(f"g{step}_{k}")
                trie.insert(f"{path}/n{step}_{k}/z")
                trie.insert((parent + "/" if parent else "") + f"s{step}_{k}")
        yielded.extend(iterator)
        final = trie.get_all_unique_paths()
        assert len(yielded) <= len(final), (len(yielded), len(final))
        assert len(yielded) == len(set(yielded))
        assert at_start <= set(yielded) <= set(final)
    """, env=SCRIBBLE)


@pytest.mark.parametrize("seeds", [
    pytest.param(["r"], id="one seed"),
    pytest.param(["r", "s/t"], id="two seeds"),
    pytest.param(["/"], id="the root component"),
    pytest.param(["/" + "/".join(["deep"] * 30)], id="a deep leaf"),
])
def test_a_crawler_reaches_every_path_it_adds(run_python, seeds):
    # The seeds and what lies below them get three children each, for two
    # levels: every path given to the crawler is a leaf, whose children were
    # never walked.
    run_python(f"""
        from _pathtrie import PathTrie

        def levels(path):
            return 1 if path == "/" else path.count("/") + 1

        def grows(path, seed):
            below = path == seed or path.startswith(seed.rstrip("/") + "/")
            return below and levels(path) - levels(seed) < 2

        trie = PathTrie()
        trie.insert_many({seeds!r})
        walked = []
        for path in trie:
            walked.append(path)
            if any(grows(path, seed) for seed in {seeds!r}):
                for index in range(3):
                    trie.insert(path.rstrip("/") + f"/c{{index}}")
        made = trie.get_all_unique_paths()
        assert len(made) >= 13 * {len(seeds)}
        assert sorted(walked) == sorted(made), (len(walked), len(made))
    """, env=SCRIBBLE)


@pytest.mark.parametrize("insert, expected", [
    pytest.param("{p}/child", ["{p}/child", "{q}"], id="below a leaf just yielded"),
    pytest.param("{p}/child/grandchild", ["{p}/child", "{p}/child/grandchild", "{q}"],
                 id="a chain below a leaf just yielded"),
])
def test_paths_below_the_leaf_just_yielded_come_next(run_python, insert, expected):
    run_python(f"""
        from _pathtrie import PathTrie
        trie = PathTrie()
        trie.insert("a")
        trie.insert("b")
        iterator = iter(trie)
        p = next(iterator)
        q = "b" if p == "a" else "a"
        trie.insert({insert!r}.format(p=p))
        assert list(iterator) == [path.format(p=p, q=q) for path in {expected!r}]
    """, env=SCRIBBLE)


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator needs address space of its own under the limit")
def test_a_failed_insertion_leaves_no_walk_in_a_freed_table(run_python):
    # D's table and then E's are full when an insertion below each runs out
    # of memory copying a name of 256 MiB. D's table used to grow first, go
    # to the free list and be taken by E's growth, while the walk standing in
    # it kept walking it as D's, then crashed after the next insertion.
    run_python("""
        import resource
        from _pathtrie import PathTrie

        def address_space():
            with open("/proc/self/status") as lines:
                return next(int(line.split()[1]) for line in lines if line.startswith("VmSize:")) * 1024

        trie = PathTrie()
        for name in ("d1", "d2", "d3", "d4"):
            trie.insert(f"D/{name}")
        for name in ("e1", "e2"):
            trie.insert(f"E/{name}/x1")
            trie.insert(f"E/{name}/x2")
        at_start = set(trie.get_all_unique_paths())
        iterator = iter(trie)
        walked = []
        while walked[-1:] != ["D"]:
            walked.append(next(iterator))
        walked.append(next(iterator))  # the walk stands in D's table
        huge = [b"D/" + b"d" * (256 << 20), b"E/" + b"e" * (256 << 20)]
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (64 << 20), hard))
        failures = 0
        for path in huge:
            try:
                trie.insert(path)
            except MemoryError:
                failures += 1
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        assert failures == 2
        walked.append(next(iterator))
        trie.insert("F/g")
        walked.extend(iterator)
        final = set(trie.get_all_unique_paths())
        assert len(walked) == len(set(walked)), "a path came twice"
        assert at_start <= set(walked), f"never walked: {at_start - set(walked)}"
        assert set(walked) <= final, f"not in the trie: {set(walked) - final}"
    """, env=SCRIBBLE)


# A model of the walk's promises while only insert() changes the trie, checked
# on random interleavings of steps and insertions: below the path just
# yielded (which must come, a leaf or not), beside it, anywhere, and bursts
# that grow tables on several levels of the walk's stack. Names hold no "..",
# so that a path names one node.
WALK_WHILE_INSERTING = """
    from hypothesis import given, settings, strategies as st
    from _pathtrie import PathTrie

    names = st.sampled_from(["a", "b", "c", "dd", "long-directory-name"])
    operations = st.lists(st.one_of(
        st.just(("next",)),
        st.tuples(st.just("below"), names),
        st.tuples(st.just("beside"), names),
        st.tuples(st.just("anywhere"), st.lists(names, min_size=1, max_size=4).map("/".join)),
        st.tuples(st.just("burst"), st.integers(1, 40)),
    ), max_size=60)
    start = st.lists(st.lists(names, min_size=1, max_size=4).map("/".join), max_size=25)

    def parent_of(path):
        return path.rpartition("/")[0]

    @settings(max_examples=MAX_EXAMPLES, derandomize=True, deadline=None, database=None)
    @given(start, operations)
    def walk_while_inserting(start, operations):
        trie = PathTrie()
        trie.insert_many(start)
        at_start = set(trie.get_all_unique_paths())
        iterator = iter(trie)
        yielded, present = [], set(at_start)
        last = ""
        # Paths added below the path just yielded, before the next step.
        below_the_last = set()

        def insert(path):
            trie.insert(path)
            parts = path.split("/")
            present.update("/".join(parts[:length]) for length in range(1, len(parts) + 1))

        def step():
            path = next(iterator)
            assert path in present, f"{path!r} is not in the trie"
            yielded.append(path)
            return path

        for operation in operations:
            if operation[0] == "next":
                try:
                    last = step()
                except StopIteration:
                    break
            elif operation[0] == "below":
                insert(f"{last}/{operation[1]}" if last else operation[1])
                if last:
                    below_the_last.add(f"{last}/{operation[1]}")
            elif operation[0] == "beside":
                insert(f"{parent_of(last)}/{operation[1]}" if parent_of(last) else operation[1])
            elif operation[0] == "anywhere":
                insert(operation[1])
            else:
                base = f"{parent_of(last)}/" if parent_of(last) else ""
                for index in range(operation[1]):
                    insert(f"{base}burst{len(present)}-{index}")
        while True:
            try:
                step()
            except StopIteration:
                break
        assert len(yielded) == len(set(yielded)), "a path came twice"
        assert at_start <= set(yielded), "a path present at the start was skipped"
        assert below_the_last <= set(yielded), "a path added below the one just yielded was skipped"
        assert len(yielded) <= trie.count_unique_paths()
        position = {path: index for index, path in enumerate(yielded)}
        for path, index in position.items():
            parent = parent_of(path)
            assert not parent or position.get(parent, index) < index, f"{path!r} not after {parent!r}"

    walk_while_inserting()
"""


def test_walks_while_inserting_keep_their_promises(run_python):
    run_python(WALK_WHILE_INSERTING.replace("MAX_EXAMPLES", "300"), env=SCRIBBLE)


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


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator keeps freed memory, so its figures say nothing")
def test_walking_a_deep_chain_needs_memory_linear_in_its_depth(run_python):
    # Each frame once held its own copy of its path: 40,000 levels took 1.5 GiB.
    run_python("""
        from _pathtrie import PathTrie

        def status(field):
            with open("/proc/self/status") as lines:
                return next(int(line.split()[1]) for line in lines if line.startswith(field))

        trie = PathTrie()
        trie.insert("/".join(["x"] * 40_000))
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")  # the peak resident set starts again from here
        before = status("VmRSS:")
        assert sum(1 for _ in trie) == 40_000
        grown_mib = (status("VmHWM:") - before) / 1024
        assert grown_mib < 8, f"the walk took {grown_mib:.1f} MiB"
    """)
