"""Compares the module with other ways of listing unique paths.

Every candidate of bench/candidate.py runs on every listing in a fresh process,
several times; the median of each measure is reported with its spread over the
runs (min-max). The listings: Debian's, in its published (sorted) order and
shuffled, Debian's listing of architecture-independent packages, and
synthetic ones of several sizes; the slow pure-Python candidates skip listings
of more than two million paths. All candidates but the
floors must find the same unique paths, or the comparison stops.

Writes build/bench/results.json (every run), build/bench/results.md (the
tables, also printed) and build/bench/scaling.png (the module and the walk-up
set across the synthetic sizes). Needs _pathtrie and _pathtrie_floor on
PYTHONPATH; bench/run sets that up.
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

import workloads
from candidate import CANDIDATES, FILE_CANDIDATES

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"

SIZES = (100_000, 300_000, 1_000_000, 3_000_000, 10_000_000)
QUICK_SIZES = (100_000, 300_000)
SLOW = {"prefix-dict", "pathlib", "pygtrie", "marisa"}
SLOW_LIMIT = 2_000_000
FLOORS = {"floor-call", "floor-list"}
MEASURES = ("build_s", "list_s", "total_s", "bytes_per_unique_path", "peak_rss_bytes")

# The ratios reported for each listing: (title, numerator, denominator), each a
# candidate and one of its measures.
RATIOS = (
    ("pathtrie build / floor-call", ("pathtrie-list", "build_s"), ("floor-call", "build_s")),
    ("pathtrie list / floor-list", ("pathtrie-list", "list_s"), ("floor-list", "list_s")),
    ("pathtrie-iter list / pathtrie list", ("pathtrie-iter", "list_s"), ("pathtrie-list", "list_s")),
    ("walkup-set total / pathtrie total", ("walkup-set", "total_s"), ("pathtrie-list", "total_s")),
    ("walkup-set total / pathtrie-many total", ("walkup-set", "total_s"), ("pathtrie-many", "total_s")),
    ("walkup-set total / pathtrie-joined total", ("walkup-set", "total_s"), ("pathtrie-joined", "total_s")),
    ("pathtrie-joined list / pathtrie list", ("pathtrie-joined", "list_s"), ("pathtrie-list", "list_s")),
    ("walkup-file total / pathtrie-file total", ("walkup-file", "total_s"), ("pathtrie-file", "total_s")),
    ("pygtrie total / pathtrie total", ("pygtrie", "total_s"), ("pathtrie-list", "total_s")),
    ("marisa total / pathtrie total", ("marisa", "total_s"), ("pathtrie-list", "total_s")),
)


def datasets(args):
    """Returns (name, file, size, synthetic) of each listing to run, making the
    files; the size is the number of paths."""
    RESULTS.mkdir(parents=True, exist_ok=True)
    chosen = []
    if not args.skip_real:
        real = [("debian sorted", workloads.listing_file(RESULTS)),
                ("debian shuffled", workloads.shuffled_listing_file(RESULTS))]
        if not args.quick:
            real.append(("debian architecture-independent, sorted",
                         workloads.all_architectures_listing_file(RESULTS)))
        chosen += [(name, file, workloads.line_count(file), False) for name, file in real]
    if not args.skip_synthetic:
        for size in QUICK_SIZES if args.quick else SIZES:
            chosen.append((f"synthetic {size:,}", workloads.synthetic_file(RESULTS, size), size, True))
    return chosen


def run_candidate(name, file):
    """Runs one candidate once in a fresh process; returns what it printed."""
    done = subprocess.run([sys.executable, str(HERE / "candidate.py"), name, str(file)],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"compare: {name} failed on {file} (exit status {done.returncode})")
    return json.loads(done.stdout)


def summarize(runs):
    """Returns the median, min and max of each measure over the runs."""
    summary = {"input_paths": runs[0]["input_paths"], "unique_paths": runs[0]["unique_paths"]}
    for measure in MEASURES:
        values = [run[measure] for run in runs if run[measure] is not None]
        summary[measure] = (
            {"median": statistics.median(values), "min": min(values), "max": max(values)}
            if values else None)
    return summary


def check_agreement(dataset, candidates):
    """Stops the comparison unless every candidate but the floors found the same paths."""
    digests = {(name, run["unique_paths"], run["digest"])
               for name, entry in candidates.items() if name not in FLOORS
               for run in entry["runs"]}
    if len({(count, digest) for _, count, digest in digests}) > 1:
        found = "\n".join(f"  {name}: {count} unique paths, sha256 {digest}"
                          for name, count, digest in sorted(digests))
        sys.exit(f"compare: the candidates disagree on {dataset}:\n{found}")


def run_dataset(name, file, size, runs):
    candidates = {}
    for candidate in [*CANDIDATES, *FILE_CANDIDATES]:
        if candidate in SLOW and size > SLOW_LIMIT:
            continue
        entry_runs = []
        for attempt in range(runs):
            print(f"compare: {name}: {candidate} ({attempt + 1}/{runs})", file=sys.stderr)
            entry_runs.append(run_candidate(candidate, file))
        candidates[candidate] = {"runs": entry_runs, "summary": summarize(entry_runs)}
    check_agreement(name, candidates)
    return candidates


def median(summary, measure):
    value = summary[measure]
    return None if value is None else value["median"]


def seconds(value, show_spread):
    text = f"{value['median']:.3f}"
    return f"{text} ({value['min']:.3f}–{value['max']:.3f})" if show_spread else text


def number(value, digits=0):
    return "–" if value is None else f"{value:,.{digits}f}"


def ratio(candidates, numerator, denominator):
    values = [median(candidates[name]["summary"], measure) if name in candidates else None
              for name, measure in (numerator, denominator)]
    return None if None in values or not values[1] else values[0] / values[1]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def markdown(results, runs):
    spread = runs > 1
    parts = [f"# Unique paths: the module and the alternatives\n\n"
             f"Median of {runs} run{'s' if spread else ''} in fresh processes"
             f"{', with the spread (min–max)' if spread else ''}. Build: the paths "
             "into the structure; list: the structure into a list of every unique "
             "path. Bytes per unique path: the resident set's growth during the "
             "build over the unique paths; it counts only what a candidate "
             "allocates, so a set holding the input strings themselves pays for "
             "the directories alone. Peak RSS includes the input list. Per call: "
             "pathtrie-list and pathtrie-iter call insert once a path; bulk: "
             "pathtrie-many (insert_many, then the list) and pathtrie-joined "
             "(insert_many, then join_unique_paths: one bytes object). File to "
             "file: pathtrie-file (the file read as bytes into insert_lines, "
             "join_unique_paths written out) and walkup-file (the walk-up set "
             "reading the file's lines and writing the set), each timed whole: "
             "build is reading and building, list is writing."]
    for name, entry in results.items():
        rows = []
        for candidate, data in entry["candidates"].items():
            summary = data["summary"]
            build, listed = median(summary, "build_s"), median(summary, "list_s")
            peak = median(summary, "peak_rss_bytes")
            rows.append([
                candidate,
                seconds(summary["build_s"], spread),
                seconds(summary["list_s"], spread),
                seconds(summary["total_s"], spread),
                number(build * 1e9 / summary["input_paths"] if build else None),
                number(listed * 1e9 / summary["unique_paths"]
                       if listed and summary["unique_paths"] else None),
                number(median(summary, "bytes_per_unique_path")),
                number(peak / 2**20),
            ])
        parts.append(f"## {name}: {entry['input_paths']:,} paths, "
                     f"{entry['unique_paths']:,} unique\n\n" + table(
                         ["candidate", "build s", "list s", "total s", "build ns/input path",
                          "list ns/output path", "bytes/unique path", "peak RSS MiB"], rows))
    parts.append("## Ratios of medians\n\npathtrie stands for pathtrie-list; – where a "
                 "candidate did not run on the listing.\n\n" + table(
        ["listing"] + [title for title, _, _ in RATIOS],
        [[name] + [number(ratio(entry["candidates"], numerator, denominator), 2)
                   for _, numerator, denominator in RATIOS]
         for name, entry in results.items()]))
    return "\n\n".join(parts) + "\n"


def plot(results, file):
    """Draws ns per input path (total) and bytes per unique path against the
    number of paths of the synthetic listings."""
    synthetic = [entry for entry in results.values() if entry["synthetic"]]
    figure, (time_axes, memory_axes) = plt.subplots(1, 2, figsize=(11, 4.5))
    for candidate, label in (("pathtrie-list", "pathtrie, a call a path"),
                             ("pathtrie-many", "pathtrie, insert_many"),
                             ("pathtrie-file", "pathtrie, file to file"),
                             ("walkup-set", "walk-up set"),
                             ("walkup-file", "walk-up set, file to file")):
        sizes = [entry["input_paths"] for entry in synthetic]
        summaries = [entry["candidates"][candidate]["summary"] for entry in synthetic]
        time_axes.plot(sizes, [median(summary, "total_s") * 1e9 / summary["input_paths"]
                               for summary in summaries], marker="o", label=label)
        memory_axes.plot(sizes, [median(summary, "bytes_per_unique_path")
                                 for summary in summaries], marker="o", label=label)
    for axes, title in ((time_axes, "total time, ns per input path"),
                        (memory_axes, "resident growth, bytes per unique path")):
        axes.set_xscale("log")
        axes.set_xlabel("input paths (synthetic listing)")
        axes.set_title(title)
        axes.set_ylim(bottom=0)
        axes.grid(True, which="both", alpha=0.3)
        axes.legend()
    figure.tight_layout()
    figure.savefig(file, dpi=120)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"smaller synthetic listings ({' and '.join(map(str, QUICK_SIZES))} "
                             "paths) and one run each")
    parser.add_argument("--runs", type=int, help="runs of each candidate (default 3, 1 with --quick)")
    parser.add_argument("--skip-real", action="store_true", help="leave out Debian's listing")
    parser.add_argument("--skip-synthetic", action="store_true", help="leave out the synthetic listings")
    args = parser.parse_args()
    runs = args.runs if args.runs is not None else 1 if args.quick else 3
    if runs < 1:
        parser.error("--runs must be at least 1")

    results = {}
    for name, file, size, synthetic in datasets(args):
        candidates = run_dataset(name, file, size, runs)
        first = candidates["pathtrie-list"]["summary"]
        results[name] = {"file": str(file.relative_to(HERE.parent)), "synthetic": synthetic,
                         "input_paths": first["input_paths"],
                         "unique_paths": first["unique_paths"], "candidates": candidates}

    (RESULTS / "results.json").write_text(json.dumps({"runs": runs, "listings": results}, indent=1))
    report = markdown(results, runs)
    (RESULTS / "results.md").write_text(report)
    scaling = RESULTS / "scaling.png"
    if any(entry["synthetic"] for entry in results.values()):
        plot(results, scaling)
    else:
        scaling.unlink(missing_ok=True)
    print(report)


if __name__ == "__main__":
    main()
