"""Whether the order in which a directory's names arrive changes what they cost.

Each case inserts one directory's names with insert_many and is timed against
the same names in random order, in the same process, with the resident set's
growth per name beside it:

- re-insertion: the listing of a directory of N random names, in that
  listing's order, inserted into a second trie, into another directory of the
  same trie, and into the same trie after clear();
- the listing as an oracle: K names that are neighbours in the listing of a
  directory of ORACLE_N names, into a fresh directory, against K random names
  of that listing;
- a known seed: names crafted by bench/craft_names to share their top bits
  under the key that the module derived from the interpreter's hash secret
  before each trie drew a key of its own (two hashes of fixed bytes, here
  under PYTHONHASHSEED=0), in a child run with that seed.

    table_order.py [--quick] [--names N] [--oracle-names N] [--neighbours K]
                   [--crafted K] [--craft-names PROGRAM]

Prints a table of the ratios, each against its target, and writes it to
build/bench/table_order.md. Needs _pathtrie on PYTHONPATH (bench/run sets it
up); the known-seed case also needs craft_names (built by bench/run).
"""

import argparse
import os
import random
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

# The key as the module derived it from the interpreter's hash secret, in a
# run under PYTHONHASHSEED=0.
SEEDED_KEY = """
print(hash(b"_pathtrie name key, k0") & (2**64 - 1), hash(b"_pathtrie name key, k1") & (2**64 - 1))
"""


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def timed_insert(trie, paths):
    """Seconds and resident growth of trie.insert_many(paths)."""
    resident = resident_bytes()
    started = time.perf_counter()
    trie.insert_many(paths)
    return time.perf_counter() - started, resident_bytes() - resident


def baseline(paths, runs=2):
    """timed_insert() of `paths` into fresh tries, the fastest of `runs`: the
    first run in a process also pays for memory the allocator has not had yet."""
    from _pathtrie import PathTrie

    return min(timed_insert(PathTrie(), paths) for _ in range(runs))


def random_names(count, seed):
    generator = random.Random(seed)
    return [f"n{generator.getrandbits(64):x}" for _ in range(count)]


def listed_names(trie, directory):
    """The names of `directory`'s children in the trie's listing order."""
    prefix = directory + "/"
    return [path[len(prefix):] for path in trie.get_all_unique_paths() if path.startswith(prefix)]


def reinsertion_cases(count):
    from _pathtrie import PathTrie

    names = random_names(count, 1)
    source = PathTrie()
    source.insert_many(["dir/" + name for name in names])
    listed = listed_names(source, "dir")
    shuffled = random.Random(2).sample(listed, len(listed))
    rows = []
    random_time, random_growth = baseline(["dir/" + name for name in shuffled])
    # Each case, like the baseline, the faster of two runs.
    second_time, second_growth = min(timed_insert(PathTrie(), ["dir/" + name for name in listed])
                                     for _ in range(2))
    rows.append(("listing order into a second trie", count, second_time, random_time,
                 second_growth, random_growth, 1.5))
    copy_time, copy_growth = min(timed_insert(source, [f"copy{run}/" + name for name in listed])
                                 for run in range(2))
    rows.append(("listing order into another directory of the same trie", count, copy_time, random_time,
                 copy_growth, random_growth, 1.5))

    def after_clear():
        source.clear()
        return timed_insert(source, ["dir/" + name for name in listed])

    cleared_time, cleared_growth = min(after_clear() for _ in range(2))
    rows.append(("listing order into the same trie after clear()", count, cleared_time, random_time,
                 cleared_growth, random_growth, 1.5))
    return rows


def oracle_case(count, neighbours):
    from _pathtrie import PathTrie

    source = PathTrie()
    source.insert_many(["dir/" + name for name in random_names(count, 3)])
    listed = listed_names(source, "dir")
    del source
    start = random.Random(4).randrange(len(listed) - neighbours)
    run = listed[start:start + neighbours]
    picked = random.Random(5).sample(listed, neighbours)
    run_time, run_growth = timed_insert(PathTrie(), ["fresh/" + name for name in run])
    picked_time, picked_growth = baseline(["fresh/" + name for name in picked])
    return [(f"{neighbours:,} neighbours in a listing of {count:,}", neighbours, run_time, picked_time,
             run_growth, picked_growth, 2.0)]


# Run under PYTHONHASHSEED=0: prints the crafted names' time and growth, then
# those of random names, each inserted into one directory.
SEEDED_RUN = """
import sys
sys.path.insert(0, sys.argv[1])
import table_order
from _pathtrie import PathTrie
crafted = ["dir/" + line for line in sys.stdin.read().split()]
plain = ["dir/" + name for name in table_order.random_names(len(crafted), 6)]
print(*table_order.timed_insert(PathTrie(), crafted), *table_order.baseline(plain))
"""


def known_seed_case(count, craft_names):
    seeded = dict(os.environ, PYTHONHASHSEED="0")
    k0, k1 = subprocess.run([sys.executable, "-c", SEEDED_KEY], env=seeded, capture_output=True,
                            text=True, check=True).stdout.split()
    # With all names in one run of homes, each insertion walks past the others;
    # 2^12 share of the hash space is one run for a table of any size here.
    names = subprocess.run([craft_names, k0, k1, "12", str(count)], capture_output=True, text=True,
                           check=True).stdout
    measured = subprocess.run([sys.executable, "-c", SEEDED_RUN, str(HERE)], env=seeded, input=names,
                              capture_output=True, text=True, check=True).stdout.split()
    crafted_time, crafted_growth, plain_time, plain_growth = map(float, measured)
    return [(f"names crafted for the key PYTHONHASHSEED=0 gave", count, crafted_time, plain_time,
             crafted_growth, plain_growth, 4.0)]


def table(rows):
    lines = ["| case | names | s | random names s | ratio | target | memory ratio |",
             "|---|---|---|---|---|---|---|"]
    for case, names, seconds, random_seconds, growth, random_growth, target in rows:
        ratio = seconds / random_seconds
        memory = growth / random_growth if random_growth > 0 else float("nan")
        verdict = "met" if ratio <= target and memory <= 2 else "NOT MET"
        lines.append(f"| {case} | {names:,} | {seconds:.3f} | {random_seconds:.3f} | {ratio:.2f} | "
                     f"≤ {target} ({verdict}) | {memory:.2f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a run of seconds")
    parser.add_argument("--names", type=int, help="names of the re-inserted directory (1,000,000)")
    parser.add_argument("--oracle-names", type=int, help="names of the listed directory (8,000,000)")
    parser.add_argument("--neighbours", type=int, default=131_072, help="neighbours taken from its listing")
    parser.add_argument("--crafted", type=int, default=131_072, help="names crafted for the known seed")
    parser.add_argument("--craft-names", help="the craft_names program; without it, no known-seed case")
    parser.add_argument("--skip-reinsertion", action="store_true")
    parser.add_argument("--skip-oracle", action="store_true")
    args = parser.parse_args()
    names = args.names or (100_000 if args.quick else 1_000_000)
    oracle_names = args.oracle_names or (1_000_000 if args.quick else 8_000_000)
    neighbours = min(args.neighbours, oracle_names // 8)

    rows = []
    if not args.skip_reinsertion:
        rows += reinsertion_cases(names)
    if not args.skip_oracle:
        rows += oracle_case(oracle_names, neighbours)
    if args.craft_names:
        rows += known_seed_case(args.crafted, args.craft_names)
    report = table(rows)
    print(report)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "table_order.md").write_text(report + "\n")


if __name__ == "__main__":
    main()
