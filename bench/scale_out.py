"""Scale-out benchmark: pathtrie.dask on a LocalCluster of 1, 2, 4 and 8 worker
processes (as many as the machine has cores), beside one process.

The listing: every path of Debian's two contents indexes (amd64's and the
architecture-independent one, about 8.2 million paths), sorted in UTF-8 byte
order as an object store lists keys, and shuffled. Two jobs, each from the
listing file on disk:

- count: the number of unique paths;
- list: the unique paths, written to files.

One process: "module" reads the file into a PathTrie with insert_lines (no
Python object per path) and counts, or writes join_unique_paths();
"walk-up set" reads the file into a list of str, walks every path up into a
set (bench/candidate.py's walk_up) and counts it, or writes it. Each runs in a
fresh process.

On the cluster (one thread per worker, a fixed number of partitions), the
workers read the file themselves, in blocks (dask.bytes.read_bytes) split into
lines:
count_unique_paths, or unique_paths(...).to_textfiles(); presorted=True on the
sorted listing (the range merge), presorted=False on the shuffled one (the hash
split). Cluster start-up, with the workers importing the module, is timed
apart. Every job must find as many unique paths as the module in one process,
or the benchmark stops.

Writes build/bench/scale-out.json and build/bench/scale-out.md (the tables,
also printed). Needs _pathtrie and the checkout (for pathtrie.dask) on
PYTHONPATH; bench/run sets that up.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import dask
import dask.bag
import dask.bytes
from distributed import Client, LocalCluster

import _pathtrie
import workloads
from candidate import walk_up
from pathtrie.dask import count_unique_paths, unique_paths

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"
OUTPUT = RESULTS / "scale-out-output"
WORKERS = (1, 2, 4, 8)
PARTITIONS = 32
JOBS = ("count", "list")
ONE_PROCESS = ("module", "walk-up set")


def one_process(way, job, file):
    """Runs one single-process way once, here; returns (seconds, unique paths)."""
    started = time.perf_counter()
    if way == "module":
        trie = _pathtrie.PathTrie()
        trie.insert_lines(file.read_bytes())
        count = trie.count_unique_paths()
        if job == "list":
            (OUTPUT / "one-process.txt").write_bytes(trie.join_unique_paths())
    else:
        unique = walk_up(workloads.read_paths(file))
        count = len(unique)
        if job == "list":
            workloads.write_paths(OUTPUT / "one-process.txt", unique)
    return time.perf_counter() - started, count


def run_one_process(way, job, file):
    """Runs one single-process way once in a fresh process."""
    done = subprocess.run([sys.executable, __file__, "--one-process", way, job, str(file)],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"scale_out: {way} failed on {file.name} (exit status {done.returncode})")
    return json.loads(done.stdout)


def listing_bag(file, partitions):
    """The listing read by the workers in `partitions` blocks, one str per path."""
    blocksize = -(-file.stat().st_size // partitions)
    _, (blocks,) = dask.bytes.read_bytes(str(file), delimiter=b"\n", blocksize=blocksize,
                                         sample=False)
    return dask.bag.from_delayed([dask.delayed(lines)(block) for block in blocks])


def lines(block):
    # Each block ends with a newline, which ends a path rather than starting one.
    return block.decode().split("\n")[:-1]


def on_cluster(client, job, file, presorted, partitions):
    """Runs one job once on the cluster; returns (seconds, unique paths)."""
    shutil.rmtree(OUTPUT / "cluster", ignore_errors=True)
    started = time.perf_counter()
    bag = listing_bag(file, partitions)
    if job == "count":
        count = count_unique_paths(bag, presorted=presorted).compute(scheduler=client)
        return time.perf_counter() - started, count
    written = unique_paths(bag, presorted=presorted).to_textfiles(
        str(OUTPUT / "cluster" / "*.txt"), last_endline=True, compute=False)
    dask.compute(written, scheduler=client)
    seconds = time.perf_counter() - started
    return seconds, sum(part.read_bytes().count(b"\n") for part in (OUTPUT / "cluster").iterdir())


def start_cluster(workers):
    """Starts a cluster of `workers` processes whose workers have imported the
    module; returns (cluster, client, seconds taken)."""
    started = time.perf_counter()
    # Without a dashboard the scheduler still serves HTTP, by default on the
    # dashboard's port, which may be taken: any free port does.
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": ":0"})
    client = Client(cluster, set_as_default=False)
    client.wait_for_workers(workers)
    client.run(__import__, "pathtrie.dask")
    return cluster, client, time.perf_counter() - started


def median_of(runs):
    seconds = [run["seconds"] for run in runs]
    return {"median": statistics.median(seconds), "min": min(seconds), "max": max(seconds),
            "unique_paths": runs[0]["unique_paths"]}


def check(name, expected, found):
    if found != expected:
        sys.exit(f"scale_out: {name} found {found:,} unique paths, the module {expected:,}")


def cell(entry, reference, spread):
    text = f"{entry['median']:.2f}"
    if spread:
        text += f" ({entry['min']:.2f}–{entry['max']:.2f})"
    return f"{text}, {reference / entry['median']:.1f}×"


def markdown(results, startups, runs, worker_counts):
    spread = runs > 1
    header = (["listing, job", *(f"{way} s" for way in ONE_PROCESS)]
              + [f"{count} worker{'s' if count > 1 else ''} s" for count in worker_counts])
    rows = []
    for name, entry in results.items():
        reference = entry["module"]["median"]
        rows.append([name, *(cell(entry[way], reference, spread) for way in ONE_PROCESS),
                     *(cell(entry[str(count)], reference, spread) for count in worker_counts)])
    lines = [f"# Scale-out: pathtrie.dask on a LocalCluster\n\n"
             f"Wall time in seconds, median of {runs} run{'s' if spread else ''}"
             f"{' (min–max)' if spread else ''}, and speedup over the module in one "
             f"process; {PARTITIONS} partitions; one thread per worker; the machine has "
             f"{os.cpu_count()} cores. Sorted listing: presorted=True (range merge); "
             "shuffled: presorted=False (hash split).\n",
             "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    lines += ["\nCluster start-up (workers started and the module imported), seconds:\n",
              "| workers | start-up s |", "|---|---|"]
    lines += [f"| {count} | {seconds:.2f} |" for count, seconds in startups.items()]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one run, 1 and 8 workers")
    parser.add_argument("--runs", type=int, help="runs of each job (default 3, 1 with --quick)")
    parser.add_argument("--skip-real", action="store_true",
                        help="leave out Debian's listing, so run nothing: it is the only one")
    parser.add_argument("--skip-synthetic", action="store_true",
                        help="accepted for bench/run; no synthetic listing runs here")
    parser.add_argument("--one-process", nargs=3, metavar=("WAY", "JOB", "FILE"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one_process:
        way, job, file = args.one_process
        seconds, count = one_process(way, job, Path(file))
        print(json.dumps({"seconds": seconds, "unique_paths": count}))
        return
    if args.skip_real:
        print("scale_out: nothing to run without Debian's listing (--skip-real)", file=sys.stderr)
        return
    runs = args.runs if args.runs is not None else 1 if args.quick else 3
    if runs < 1:
        parser.error("--runs must be at least 1")
    worker_counts = [count for count in ((1, 8) if args.quick else WORKERS)
                     if count <= os.cpu_count()]

    RESULTS.mkdir(parents=True, exist_ok=True)
    OUTPUT.mkdir(parents=True, exist_ok=True)
    listings = {"sorted": (workloads.union_listing_file(RESULTS), True),
                "shuffled": (workloads.union_shuffled_listing_file(RESULTS), False)}
    results = {}
    for listing, (file, _) in listings.items():
        for job in JOBS:
            entry = results[f"{listing}, {job}"] = {}
            for way in ONE_PROCESS:
                print(f"scale_out: {listing}, {job}: {way}", file=sys.stderr)
                entry[way] = median_of([run_one_process(way, job, file) for _ in range(runs)])
                check(way, entry["module"]["unique_paths"], entry[way]["unique_paths"])

    startups = {}
    for count in worker_counts:
        cluster, client, startups[count] = start_cluster(count)
        with cluster, client:
            for listing, (file, presorted) in listings.items():
                for job in JOBS:
                    name = f"{listing}, {job}"
                    print(f"scale_out: {name}: {count} workers", file=sys.stderr)
                    timed = [on_cluster(client, job, file, presorted, PARTITIONS)
                             for _ in range(runs)]
                    entry = results[name][str(count)] = median_of(
                        [{"seconds": seconds, "unique_paths": found} for seconds, found in timed])
                    check(f"{name} on {count} workers", results[name]["module"]["unique_paths"],
                          entry["unique_paths"])
    shutil.rmtree(OUTPUT)

    (RESULTS / "scale-out.json").write_text(json.dumps(
        {"runs": runs, "partitions": PARTITIONS, "cores": os.cpu_count(),
         "startup_s": startups, "results": results}, indent=1))
    report = markdown(results, startups, runs, worker_counts)
    (RESULTS / "scale-out.md").write_text(report)
    print(report)


if __name__ == "__main__":
    main()
