"""The methods over bytes let the GIL go; a trie in use refuses other threads.

Every race runs in a child process, so that a crash fails one test only.
"""

import pytest

# Sorted, in normal form, so that insert_sorted_lines takes all of it; large
# enough that a call on it lasts while the other thread tries its calls.
DATA = """
    import threading
    import _pathtrie

    paths = sorted(b"d%03d/e%04d/f%d" % (index % 97, index % 1009, index) for index in range(300_000))
    data = b"\\n".join(paths) + b"\\n"
    reference = _pathtrie.PathTrie()
    reference.insert_lines(data)
    expected = set(reference.join_unique_paths().split(b"\\n")[:-1])
"""


@pytest.mark.parametrize("call", [
    "trie.insert_lines(data)",
    "trie.insert_sorted_lines(data)",
    "trie.join_unique_paths()",
    "trie.join_paths(sort=True, directories=True)",
    "trie.join_unique_paths_by_hash(4, sort=True)",
    "trie.count_unique_paths_by_hash(4)",
    "trie.join_unique_paths_except_prefixes(b'd050/e0050')",
])
def test_a_trie_in_use_refuses_every_call_from_another_thread_and_stays_whole(run_python, call):
    run_python(DATA + f"""
    trie = _pathtrie.PathTrie()
    trie.insert_lines(data)
    walk = iter(trie)
    next(walk)
    # Calls that change nothing the listing shows: the trie must end as it began.
    others = {{
        "len": lambda: len(trie),
        "in": lambda: b"d001/e0001" in trie,
        "insert": lambda: trie.insert(paths[7]),
        "insert_many": lambda: trie.insert_many(paths[:3]),
        "get_all_unique_paths": lambda: trie.get_all_unique_paths(),
        "iter": lambda: iter(trie),
        "next": lambda: next(walk),
        "count_unique_paths": lambda: trie.count_unique_paths(),
        "join_unique_paths": lambda: trie.join_unique_paths(),
    }}
    refused = set()
    done = threading.Event()

    def race():
        while not done.is_set() and len(refused) < len(others):
            for name, other in others.items():
                # A call that was refused once has shown it; run in full
                # again, the listings hold the GIL for seconds under the
                # sanitizers and starve the calls that race them.
                if name in refused:
                    continue
                try:
                    other()
                except RuntimeError as error:
                    assert str(error) == "PathTrie is in use by another thread", error
                    refused.add(name)

    racer = threading.Thread(target=race)
    racer.start()
    for _ in range(500):
        {call}
        if len(refused) == len(others):
            break
    done.set()
    racer.join()
    assert refused == set(others), set(others) - refused
    assert set(trie.join_unique_paths().split(b"\\n")[:-1]) == expected
    assert set(trie.get_all_unique_paths()) == {{path.decode() for path in expected}}
    for _ in walk:
        pass
    """)


def test_tries_of_their_own_work_in_parallel_threads(run_python):
    run_python(DATA + """
    results = [None] * 4
    failures = []

    def work(index):
        try:
            trie = _pathtrie.PathTrie()
            trie.insert_lines(data)
            trie.insert_sorted_lines(data)
            results[index] = (trie.count_unique_paths(), set(trie.join_paths(sort=True).split(b"\\n")[:-1]))
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=work, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures
    assert results == [(len(expected), expected)] * 4
    """)


def test_a_bytearray_cannot_be_resized_while_a_call_reads_it(run_python):
    run_python(DATA + """
    trie = _pathtrie.PathTrie()
    buffer = bytearray(data)
    outcome = []

    def resize_while_in_use():
        while not outcome:
            try:
                len(trie)
                continue
            except RuntimeError:
                pass
            try:
                buffer.append(10)  # an empty record, if a call read it
            except BufferError:
                outcome.append("refused")
                continue
            while True:  # the call had just ended; take it back and try again
                try:
                    del buffer[-1]
                    break
                except BufferError:
                    pass

    resizer = threading.Thread(target=resize_while_in_use)
    resizer.start()
    for _ in range(500):
        trie.insert_lines(buffer)
        if outcome:
            break
    outcome.append("ended")
    resizer.join()
    assert outcome[0] == "refused"
    assert bytes(buffer) == data
    assert set(trie.join_unique_paths().split(b"\\n")[:-1]) == expected
    """)
