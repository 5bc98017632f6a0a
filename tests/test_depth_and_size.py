"""Deep and large tries, each in a child process: a failure here is a crash."""

import pytest

from conftest import SANITIZED


def test_million_component_path_is_stored_and_freed(run_python):
    run_python("""
        from _pathtrie import PathTrie
        trie = PathTrie()
        trie.insert("/".join(["x"] * 1_000_000))
        trie.insert("/".join(["x"] * 999_999 + ["y"]))
        del trie
        trie = PathTrie()
        trie.insert("/".join(["d"] * 1_000_000))
        trie.clear()
        assert trie.get_all_unique_paths() == []
    """)


def test_deep_branching_tree_is_freed(run_python):
    # A branch at every level of a deep chain: teardown must park or graft
    # siblings without recursing.
    run_python("""
        from _pathtrie import PathTrie
        trie = PathTrie()
        spine = "/".join(["s"] * 200_000)
        trie.insert(spine)
        for depth in range(0, 200_000, 1000):
            trie.insert("/".join(["s"] * depth + ["leaf", "x", "y"]))
        del trie
    """)


def test_listing_a_deep_chain_needs_no_call_depth(run_python):
    # Any recursion per level overflows a 256 KiB stack long before 5000 levels.
    run_python("""
        import threading
        from _pathtrie import PathTrie
        trie = PathTrie()
        trie.insert("/".join(["x"] * 5000))
        result = {}
        threading.stack_size(256 * 1024)
        worker = threading.Thread(target=lambda: result.update(paths=trie.get_all_unique_paths()))
        worker.start()
        worker.join()
        paths = result["paths"]
        assert len(paths) == 5000
        assert paths[0] == "x" and paths[-1] == "/".join(["x"] * 5000)
        assert all(len(path) == 2 * index + 1 for index, path in enumerate(paths))
    """)


def test_many_nodes_and_long_paths_are_listed_in_full(run_python):
    run_python("""
        from _pathtrie import PathTrie
        trie = PathTrie()
        for index in range(10_000):
            trie.insert(f"/data/{index % 100}/{index}")
        long_name = "n" * 10_000
        trie.insert(f"long/{long_name}/end")
        paths = trie.get_all_unique_paths()
        assert len(paths) == 2 + 100 + 10_000 + 3
        assert len(set(paths)) == len(paths)
        assert f"long/{long_name}/end" in paths
    """)



@pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator keeps freed memory, so its figures say nothing")
@pytest.mark.parametrize("fill", [
    pytest.param('trie.insert("/".join(["x"] * 5_000_000))', id="a 5,000,000-component path"),
    pytest.param('trie.insert("abcdefg/" * (32 << 20 >> 3))', id="one 32 MiB path"),
    pytest.param('trie.insert_many(f"d{i % 997}/e{i % 10007}/file-{i}" for i in range(1_000_000))',
                 id="a million paths"),
])
def test_clear_gives_back_the_memory(run_python, fill):
    run_python(f"""
        from _pathtrie import PathTrie

        def resident_mib():
            with open("/proc/self/status") as lines:
                return next(int(line.split()[1]) for line in lines if line.startswith("VmRSS:")) / 1024

        trie = PathTrie()
        trie.insert("warm/up")
        trie.clear()
        before = resident_mib()
        {fill}
        filled = resident_mib()
        trie.clear()
        after = resident_mib()
        assert filled - before > 64, f"the trie took only {{filled - before:.0f}} MiB"
        assert after - before < 16, f"{{after - before:.0f}} of {{filled - before:.0f}} MiB kept"
        trie.insert("still/usable")
        assert trie.get_all_unique_paths() == ["still", "still/usable"]
    """)
