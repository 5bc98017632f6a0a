"""The pathtrie command at 1, 2, 4 and 8 threads (and as many as this process
may run on, if more), file to file and counting, beside DuckDB, Python and
mawk doing the same.

Two jobs on each listing: the files, every distinct path the listing implies
written to a file (build/bench/jobs-output, beside the listings: writing the
output is part of the cost, so not /dev/null), and the count,
`python -m pathtrie --summary FILE`. The listings, each one file of one path
a line: Debian's amd64 listing, as published (sorted) and shuffled (about 2
million paths), and the union of amd64's and the architecture-independent
listings, sorted in byte order and shuffled (about 8.2 million paths, 8.9
million unique), which bench/workloads.py makes on first use.

The candidates, each a fresh process (or a pipeline) timed whole by the wall
clock, start-up included, with its peak resident set (ru_maxrss from
os.wait4(); of a pipeline, its larger stage's):

- the command: `--jobs N FILE > OUT` and `--jobs N --summary FILE` (at
  --jobs 1, the single trie), and both without --jobs (its default: as many
  threads as the CPUs this process may use), the "default" rows;
- DuckDB (npm's @duckdb/node-api, which bench/run installs into
  build/bench/duckdb, under Node.js) at N threads, loading the file into a
  table and writing it out with COPY: bench/duckdb_listing.mjs, whose two
  queries are SELECT DISTINCT over every prefix of every line ("prefixes")
  and a recursive CTE walking from each line up to its parents ("walk-up").
  The node process is timed whole; DuckDB's own load + query time is kept
  too. Without Node.js or the module, DuckDB is left out with a line saying
  why;
- Python, 1 thread: a set, each line and its parents added (rpartition at the
  last '/') until one is already there, the set joined and written out;
- mawk, 1 thread: the same walk-up through an associative array, each path
  printed when first seen;
- mawk printing every prefix of every line into `LC_ALL=C sort -u`, with
  sort's defaults, and on Debian's amd64 listing also with --parallel=N and
  a large buffer (-S) at N threads (on the union, where mawk's 60 million
  lines take most of the time, those take a minute or two each and gain
  nothing).

A candidate at N threads runs pinned (taskset) to the same N CPUs as the
others at N, so that each gets the same cores whatever threads of its own it
starts on the side; the default rows run unpinned. The runs are interleaved:
each round runs every candidate once, starting one further along the list
each round, and the medians are reported. Before the first round the command
counts each listing once, untimed (which also brings the file into the page
cache): every output file's lines (the first round's), DuckDB's count of the
rows it wrote and every --summary must equal that count; one that does not is
flagged in the tables, and the run goes on.

--quick: one round, 1 and 8 threads and the CPUs' count, without sort's
--parallel rows, and without Python or mawk on the union; --skip-union leaves
the union out. Writes build/bench/jobs.json (every run) and
build/bench/jobs.md (the tables, also printed). Needs _pathtrie and the
checkout on PYTHONPATH; bench/run sets that up.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import workloads

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"
OUTPUT = RESULTS / "jobs-output"
OUTPUT_FILE = OUTPUT / "paths.txt"
DUCKDB = RESULTS / "duckdb"
DUCKDB_QUERIES = ("prefixes", "walk-up")
THREADS = (1, 2, 4, 8)
QUICK_THREADS = (1, 8)
# A buffer that holds every prefix of Debian's amd64 listing, so that sort
# needs no temporary files (it then peaks at about 1 GiB at one thread, 2 GiB
# at eight).
SORT_BUFFER = "25%"
KIB_PER_MIB = 1 << 10  # ru_maxrss is in KiB
C_LOCALE = {**os.environ, "LC_ALL": "C"}

# Reads bytes, as the command does: no decoding, any name comes out as it went in.
PYTHON_WALK_UP = """\
import sys
seen = set()
add = seen.add
with open(sys.argv[1], "rb") as listing:
    for line in listing:
        path = line.removesuffix(b"\\n")
        while path and path not in seen:
            add(path)
            path = path.rpartition(b"/")[0]
sys.stdout.buffer.write(b"\\n".join(seen))
sys.stdout.buffer.write(b"\\n")
"""

# A path already seen has had its parents seen too, so the walk stops there.
MAWK_WALK_UP = """\
{
    path = $0
    while (path != "" && !(path in seen)) {
        seen[path]
        print path
        if (!sub(/\\/[^\\/]*$/, "", path))
            break
    }
}
"""

MAWK_PREFIXES = """\
$0 != "" {
    n = split($0, part, "/")
    path = part[1]
    print path
    for (i = 2; i <= n; i++) {
        path = path "/" part[i]
        print path
    }
}
"""


@dataclass
class Candidate:
    """A way of doing one job, and what its runs measured."""
    name: str
    threads: int | None  # None: the program's own default
    stages: list  # the argument vectors of a command or of a pipeline's stages
    job: str = "files"  # "files": writes OUTPUT_FILE; "count": prints the count
    duckdb: bool = False  # prints bench/duckdb_listing.mjs's JSON
    env: dict | None = None
    runs: list = field(default_factory=list)
    wrong: str | None = None  # what the check found, if the output was not right

    def median(self):
        return statistics.median(run["seconds"] for run in self.runs)

    def peak(self):
        return max(run["peak_mib"] for run in self.runs)


def listings(union):
    """Name: listing file, made if needed."""
    files = {"amd64, sorted": workloads.listing_file(RESULTS),
             "amd64, shuffled": workloads.shuffled_listing_file(RESULTS)}
    if union:
        files["union, sorted"] = workloads.union_listing_file(RESULTS)
        files["union, shuffled"] = workloads.union_shuffled_listing_file(RESULTS)
    return files


def cpu_sets(thread_counts):
    """Thread count: the CPUs (as taskset's list) that the candidates at that
    count run on: the last ones this process may use, away from the first,
    where the system's own work tends to run."""
    usable = sorted(os.sched_getaffinity(0))
    return {count: ",".join(map(str, usable[-count:])) for count in thread_counts}


def candidates(file, thread_counts, duckdb, slow, sort_rows):
    """The candidates on one listing, in the order of the tables: by thread
    count, then the default rows. `slow`: with Python and mawk; `sort_rows`:
    with sort's --parallel rows too."""
    command = [sys.executable, "-m", "pathtrie"]
    listing = str(file)
    duckdb_script = [str(HERE / "duckdb_listing.mjs"), str(DUCKDB), listing]
    prefixes = ["mawk", MAWK_PREFIXES, listing]
    sort = ["sort", "-u", "-T", str(OUTPUT)]
    cpus = cpu_sets(thread_counts)
    found = []

    def add(name, threads, *stages, **options):
        if threads is not None:
            stages = [["taskset", "-c", cpus[threads], *stage] for stage in stages]
        found.append(Candidate(name, threads, list(stages), **options))

    for count in thread_counts:
        jobs = ["--jobs", str(count)]
        add(f"pathtrie --jobs {count}", count, [*command, *jobs, listing])
        add(f"pathtrie --jobs {count} --summary", count, [*command, *jobs, "--summary", listing],
            job="count")
        if duckdb:
            for query in DUCKDB_QUERIES:
                add(f"DuckDB {query}", count,
                    ["node", *duckdb_script, str(count), query, str(OUTPUT_FILE)], duckdb=True)
        if slow and sort_rows:
            add(f"mawk | sort -u --parallel={count} -S {SORT_BUFFER}", count, prefixes,
                [*sort, f"--parallel={count}", "-S", SORT_BUFFER], env=C_LOCALE)
        if slow and count == 1:
            add("Python walk-up", 1, [sys.executable, "-c", PYTHON_WALK_UP, listing])
            add("mawk walk-up", 1, ["mawk", MAWK_WALK_UP, listing], env=C_LOCALE)
    add("pathtrie", None, [*command, listing])
    add("pathtrie --summary", None, [*command, "--summary", listing], job="count")
    if slow:
        add("mawk | sort -u", None, prefixes, sort, env=C_LOCALE)
    return found


def run(candidate):
    """Runs a candidate once; returns its measures: seconds, peak MiB, and
    what it printed: the count, or DuckDB's report."""
    OUTPUT_FILE.unlink(missing_ok=True)
    printed = candidate.job == "count" or candidate.duckdb
    sink = subprocess.PIPE if printed else open(OUTPUT_FILE, "wb")
    children, stdin = [], None
    started = time.perf_counter()
    for number, stage in enumerate(candidate.stages):
        last = number == len(candidate.stages) - 1
        # DuckDB spills to a directory in its working one, kept beside the output.
        child = subprocess.Popen(stage, stdin=stdin, stdout=sink if last else subprocess.PIPE,
                                 env=candidate.env, cwd=OUTPUT if candidate.duckdb else None)
        if stdin is not None:
            stdin.close()  # the next stage's now, not this process's
        stdin = child.stdout
        children.append(child)
    output = None
    if printed:
        output = children[-1].stdout.read()
        children[-1].stdout.close()
    peaks = []
    for child in children:
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        peaks.append(usage.ru_maxrss / KIB_PER_MIB)
    seconds = time.perf_counter() - started
    if not printed:
        sink.close()
    for child, stage in zip(children, candidate.stages):
        if child.returncode != 0:
            sys.exit(f"jobs: {candidate.name} failed ({' '.join(stage[:6])} ... ended with "
                     f"status {child.returncode})")
    measures = {"seconds": seconds, "peak_mib": max(peaks)}
    if candidate.duckdb:
        measures.update(json.loads(output))
    elif candidate.job == "count":
        counted = re.search(rb"unique paths:\s*([\d,]+)", output)
        if counted is None:
            sys.exit(f"jobs: no count in the command's summary: {output!r}")
        measures["count"] = int(counted[1].replace(b",", b""))
    return measures


def check(candidate, measures, expected, first):
    """Flags the candidate if what this run found is not the command's count:
    every run's count, the first run's output file."""
    found = {}
    if candidate.job == "count":
        found["count"] = measures["count"]
    elif first:
        found["lines written"] = workloads.line_count(OUTPUT_FILE)
        if candidate.duckdb:
            found["rows COPY wrote"] = measures["lines"]
    for what, number in found.items():
        if number != expected and candidate.wrong is None:
            candidate.wrong = f"{what}: {number:,}"
            print(f"jobs: {candidate.name}: {what} {number:,}, the command counts {expected:,}",
                  file=sys.stderr)


def measure(name, file, found, rounds):
    """Runs the candidates of one listing, interleaved; returns the command's count."""
    counting = Candidate("count", None, [[sys.executable, "-m", "pathtrie", "--summary", str(file)]],
                         job="count")
    expected = run(counting)["count"]
    for number in range(rounds):
        start = number % len(found)
        for candidate in found[start:] + found[:start]:
            measures = run(candidate)
            check(candidate, measures, expected, first=not candidate.runs)
            candidate.runs.append(measures)
            print(f"jobs: {name}, round {number + 1}/{rounds}: {candidate.name}"
                  f"{'' if candidate.threads is None else f' ({thread_label(candidate.threads)})'}: "
                  f"{measures['seconds']:.2f} s", file=sys.stderr)
    OUTPUT_FILE.unlink(missing_ok=True)
    return expected


def thread_label(count):
    return f"{count} thread{'s' if count > 1 else ''}"


def references(found):
    """Thread count (None for the defaults): the command's files candidate."""
    return {candidate.threads: candidate for candidate in found
            if candidate.name.startswith("pathtrie") and candidate.job == "files"}


def duckdb_best(found, threads):
    """The faster DuckDB query at a thread count, of those whose output was right."""
    queries = [candidate for candidate in found
               if candidate.duckdb and candidate.threads == threads and candidate.wrong is None]
    return min(queries, key=Candidate.median, default=None)


def seconds_cell(candidate, spread):
    seconds = [run["seconds"] for run in candidate.runs]
    text = f"{candidate.median():.2f}"
    return text + f" ({min(seconds):.2f}–{max(seconds):.2f})" if spread else text


def listing_table(name, entry, spread):
    found, commands = entry["candidates"], references(entry["candidates"])
    lines = [f"## {name}: {entry['paths']:,} paths, {entry['unique_paths']:,} unique\n",
             "| candidate | threads | s | peak MiB | × command | notes |", "|---|---|---|---|---|---|"]
    for candidate in found:
        reference = commands.get(candidate.threads)
        ratio = f"{candidate.median() / reference.median():.2f}" if reference else "—"
        notes = []
        if candidate.duckdb:
            inner = statistics.median(run["load_s"] + run["query_s"] for run in candidate.runs)
            notes.append(f"load + query {inner:.2f} s")
        if candidate.wrong:
            notes.append(f"**wrong: {candidate.wrong}**")
        threads = "default" if candidate.threads is None else candidate.threads
        shown = candidate.name.replace("|", "\\|")  # a pipeline's bar, not the table's
        lines.append(f"| {shown} | {threads} | {seconds_cell(candidate, spread)} | "
                     f"{candidate.peak():,.0f} | {ratio} | {'; '.join(notes)} |")
    return lines


def targets_table(report, thread_counts):
    """The ratios the command aims at, a row per listing."""
    cpus, top = thread_counts[-1], 8 if 8 in thread_counts else thread_counts[-1]
    header = [f"DuckDB best at {cpus} / default", "DuckDB best at 1 / --jobs 1",
              f"--jobs 1 / --jobs {top}, files", f"--jobs 1 / --jobs {top}, count",
              f"peak MiB: --jobs 1, --jobs {top}, default", f"DuckDB best peak MiB: 1, {cpus}"]
    lines = ["| listing | " + " | ".join(header) + " |", "|---|" + "---|" * len(header)]

    def ratio(numerator, denominator):
        if numerator is None or denominator is None:
            return "—"
        return f"{numerator.median() / denominator.median():.2f}"

    def best(found, threads):
        query = duckdb_best(found, threads)
        return query, "" if query is None else f" ({query.name.removeprefix('DuckDB ')})"

    for name, entry in report.items():
        found = entry["candidates"]
        by_name = {candidate.name: candidate for candidate in found}
        commands = references(found)
        counts = {count: by_name.get(f"pathtrie --jobs {count} --summary") for count in (1, top)}
        best_all, best_all_name = best(found, cpus)
        best_one, best_one_name = best(found, 1)
        peaks = [commands[1], commands.get(top), commands[None]]
        cells = [ratio(best_all, commands[None]) + best_all_name,
                 ratio(best_one, commands[1]) + best_one_name,
                 ratio(commands[1], commands.get(top)),
                 ratio(counts[1], counts[top]),
                 ", ".join("—" if each is None else f"{each.peak():,.0f}" for each in peaks),
                 ", ".join("—" if each is None else f"{each.peak():,.0f}" for each in (best_one, best_all))]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def markdown(report, rounds, thread_counts, duckdb_skipped):
    spread = rounds > 1
    lines = [f"# The command at N threads, file to file and counting\n\n"
             f"Wall time of a fresh process in seconds, median of {rounds} interleaved "
             f"run{'s' if spread else ''}{' (min–max)' if spread else ''}; peak resident set "
             f"(of a pipeline, its larger stage); × command: the time over the command's, "
             f"file to file, at the same thread count (above 1: slower than the command). "
             f"This process may run on {thread_counts[-1]} CPUs; a row at N threads runs pinned "
             f"to the same N of them as the others at N, the default rows unpinned.\n"]
    if duckdb_skipped:
        lines.append(f"DuckDB left out: {duckdb_skipped}.\n")
    for name, entry in report.items():
        lines += [*listing_table(name, entry, spread), ""]
    lines += ["## Targets\n",
              "DuckDB's faster query (at N threads, file to file, whole process) over the "
              "command's time at as many threads; the command's speed-up from 1 thread to more; "
              "and the peaks.\n",
              *targets_table(report, thread_counts)]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one round; 1 and 8 threads and the CPUs' count; no sort --parallel "
                             "rows, no Python or mawk on the union")
    parser.add_argument("--runs", type=int, help="rounds (default 3, 1 with --quick)")
    parser.add_argument("--skip-union", action="store_true", help="leave out the union's listings")
    args, rounds = workloads.parse_real_arguments(
        parser, "jobs", lambda args: listings(not args.skip_union))
    if rounds is None:
        return
    cpus = os.process_cpu_count()
    thread_counts = sorted({count for count in (*(QUICK_THREADS if args.quick else THREADS), cpus)
                            if count <= cpus})

    OUTPUT.mkdir(parents=True, exist_ok=True)
    workloads.make_listings_apart(__file__, *(["--skip-union"] if args.skip_union else []))
    files = listings(not args.skip_union)
    duckdb_skipped = workloads.duckdb_ready(DUCKDB)
    if duckdb_skipped:
        print(f"jobs: DuckDB left out: {duckdb_skipped}", file=sys.stderr)

    report = {}
    for name, file in files.items():
        union = name.startswith("union")
        found = candidates(file, thread_counts, duckdb_skipped is None,
                           slow=not (args.quick and union), sort_rows=not (args.quick or union))
        expected = measure(name, file, found, rounds)
        report[name] = {"file": file.name, "paths": workloads.line_count(file),
                        "unique_paths": expected, "candidates": found}
    shutil.rmtree(OUTPUT)

    raw = {"rounds": rounds, "cpus": cpus, "thread_counts": thread_counts,
           "duckdb_skipped": duckdb_skipped,
           "listings": {name: {**entry, "candidates": [
               {"name": candidate.name, "threads": candidate.threads, "job": candidate.job,
                "median_s": candidate.median(), "peak_mib": candidate.peak(),
                "wrong": candidate.wrong, "runs": candidate.runs}
               for candidate in entry["candidates"]]} for name, entry in report.items()}}
    workloads.write_report(RESULTS, "jobs", raw,
                           markdown(report, rounds, thread_counts, duckdb_skipped))


if __name__ == "__main__":
    main()
