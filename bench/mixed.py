"""Insertions mixed with reads and walks, against the same operations apart.

A crawler or an indexer reads while it inserts; each pattern here times the
mixed sequence and then the same operations run one after the other, in one
process, and reports the ratio. The large trie is Debian's listing, shuffled,
inserted with insert_lines (2.2 million unique paths); the small one holds
its first 25,000 paths (fewer nodes than a trie gathers from).

- pair: insert() of a new path in a directory of its own, then
  count_unique_paths(), alternating.
- crawler: each step of a walk inserts the path it was given plus "/d" (so
  that it is given that path next, and goes deeper each step).
- deep walk: a walk of a chain of D names, one new top-level path inserted
  after each step.

Results go to standard output and to build/bench/mixed.md.
"""

import argparse
import random
import sys
import time
from pathlib import Path

import _pathtrie
import workloads

RESULTS = Path(__file__).resolve().parent.parent / "build" / "bench"


def seconds(action):
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def new_paths(count, seed):
    """Paths each in a directory of its own, in no order: what gathers."""
    paths = [f"new{index}/sub{index % 7}/leaf{index}" for index in range(count)]
    random.Random(seed).shuffle(paths)
    return paths


def pair(make_trie, count):
    """(mixed, apart) seconds of `count` insert-then-count pairs."""
    paths = new_paths(count, 1)
    trie = make_trie()

    def mixed():
        for path in paths:
            trie.insert(path)
            trie.count_unique_paths()
    mixed_seconds = seconds(mixed)
    more = [f"more-{path}" for path in paths]
    trie = make_trie()

    def apart():
        for path in more:
            trie.insert(path)
        for _ in more:
            trie.count_unique_paths()
    return mixed_seconds, seconds(apart)


def crawler(make_trie, count):
    """(mixed, apart) seconds of `count` steps of a walk that inserts below
    each path it is given; apart, the same insertions into a trie of its
    own, then as many steps of a walk."""
    trie = make_trie()
    inserted = []

    def mixed():
        walk = iter(trie)
        for _ in range(count):
            path = next(walk) + "/d"
            trie.insert(path)
            inserted.append(path)
    mixed_seconds = seconds(mixed)
    trie = make_trie()

    def apart():
        for path in inserted:
            trie.insert(path)
        walk = iter(trie)
        for _ in range(count):
            next(walk)
    return mixed_seconds, seconds(apart)


def deep_walk(depth):
    """(mixed, apart) seconds of a walk of a chain `depth` names deep with
    one new top-level path after each step."""
    chain = "x/" * depth
    tops = [f"top{index}" for index in range(depth)]

    def make():
        trie = _pathtrie.PathTrie()
        trie.insert(chain)
        return trie
    trie = make()

    def mixed():
        walk = iter(trie)
        for top in tops:
            next(walk)
            trie.insert(top)
    mixed_seconds = seconds(mixed)
    trie = make()

    def apart():
        walk = iter(trie)
        for _ in tops:
            next(walk)
        for top in tops:
            trie.insert(top)
    return mixed_seconds, seconds(apart)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer operations")
    parser.add_argument("--runs", type=int, help="accepted for bench/run; every pattern runs once")
    parser.add_argument("--skip-real", action="store_true", help="accepted for bench/run")
    parser.add_argument("--skip-synthetic", action="store_true", help="accepted for bench/run")
    args = parser.parse_args()
    count = 5_000 if args.quick else 20_000
    RESULTS.mkdir(parents=True, exist_ok=True)
    listing = workloads.shuffled_listing_file(RESULTS).read_bytes()
    small = b"".join(listing.splitlines(keepends=True)[:25_000])

    def large_trie():
        trie = _pathtrie.PathTrie()
        trie.insert_lines(listing)
        return trie

    def small_trie():
        trie = _pathtrie.PathTrie()
        trie.insert_lines(small)
        return trie

    rows = []
    for name, unit, run in [
        ("insert then count, large trie", "pair", lambda: pair(large_trie, count)),
        ("insert then count, small trie", "pair", lambda: pair(small_trie, count)),
        ("crawler, large trie", "step", lambda: crawler(large_trie, count)),
        ("crawler, small trie", "step", lambda: crawler(small_trie, count)),
        *[(f"walk {depth:,} deep, a top-level insert a step", "step", lambda depth=depth: deep_walk(depth))
          for depth in ([10_000] if args.quick else [30_000, 40_000])],
    ]:
        print(f"mixed: {name}", file=sys.stderr)
        mixed, apart = run()
        operations = count if "deep" not in name else int(name.split()[1].replace(",", ""))
        rows.append((name, f"{mixed / operations * 1e6:,.2f} µs a {unit}", f"{apart / operations * 1e6:,.2f} µs",
                     f"{mixed / apart:.2f}"))
    lines = ["# Insertions mixed with reads and walks", "",
             f"One run, {count:,} operations a pattern (the deep walks: one a level).", "",
             "| pattern | mixed | apart | mixed / apart |", "|---|---|---|---|",
             *(f"| {' | '.join(row)} |" for row in rows)]
    text = "\n".join(lines) + "\n"
    (RESULTS / "mixed.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
