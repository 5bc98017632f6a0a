"""Scale-out benchmark: pathtrie.dask's read_unique_paths on a LocalCluster of
1, 2, 4 and 8 worker processes (and as many as the machine has cores, if
more), beside the pathtrie command in one process and DuckDB's count of
distinct prefixes at as many threads.

Listings, each one file on disk, one path a line: Debian's amd64 listing as
published (sorted; about 2 million paths), and the union of both contents
indexes, amd64's and the architecture-independent one (about 8.2 million
paths), sorted in byte order as an object store lists keys, and shuffled. Two
jobs:

- count: the number of unique paths;
- files: the unique paths written as files.

One process: the pathtrie command, `python -m pathtrie --summary FILE` for the
count and `python -m pathtrie FILE > OUT` for the files, each a fresh process
timed whole, with its peak memory.

On the cluster (one thread per worker), the workers read the file in as many
blocks as there are workers (more blocks cost the hash split more, as each
block's trie holds most directories, and gain the range merge nothing): read_unique_paths(...).count() or
.to_files(); presorted=True on the sorted listings (the range merge),
presorted=False on the shuffled one (the hash split). Cluster start-up, with
the workers importing the module, is timed apart, and each worker's peak
memory is read once its jobs are done.

DuckDB: `count(DISTINCT prefix)` over every prefix of each line of the sorted
listings, with as many threads as workers, from npm's @duckdb/node-api
(which bench/run installs into build/bench/duckdb) under Debian's Node.js;
without either, that part is left out with a line saying why. Load and query
are timed apart.

Every count, the cluster's, the files' and DuckDB's, must equal the module's
(the command's), or the benchmark stops. Writes build/bench/scale-out.json and
build/bench/scale-out.md (the tables, also printed). Needs _pathtrie and the
checkout (for pathtrie.dask) on PYTHONPATH; bench/run sets that up.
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
from pathlib import Path

import dask
from distributed import Client, LocalCluster

import workloads
from pathtrie.dask import read_unique_paths

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"
OUTPUT = RESULTS / "scale-out-output"
DUCKDB = RESULTS / "duckdb"
WORKERS = (1, 2, 4, 8)
JOBS = ("count", "files")
MIB = 1 << 20


def listings():
    """Name: (file, presorted, whether DuckDB counts it)."""
    return {"amd64, sorted": (workloads.listing_file(RESULTS), True, True),
            "union, sorted": (workloads.union_listing_file(RESULTS), True, True),
            "union, shuffled": (workloads.union_shuffled_listing_file(RESULTS), False, False)}


def timed_child(command, stdout):
    """Runs a command; returns (seconds, its peak RSS in MiB, its standard output or None)."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=stdout)
    output = child.stdout.read() if stdout == subprocess.PIPE else None
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"scale_out: {' '.join(map(str, command))} failed")
    return seconds, usage.ru_maxrss / 1024, output


def command_run(job, file):
    """The pathtrie command once; returns (seconds, peak MiB, unique paths)."""
    command = [sys.executable, "-m", "pathtrie"]
    if job == "count":
        seconds, peak, output = timed_child([*command, "--summary", str(file)], subprocess.PIPE)
        found = re.search(rb"unique paths:\s*([\d,]+)", output)
        if found is None:
            sys.exit(f"scale_out: no count in the command's summary: {output!r}")
        return seconds, peak, int(found[1].replace(b",", b""))
    with open(OUTPUT / "command.txt", "wb") as out:
        seconds, peak, _ = timed_child([*command, str(file)], out)
    return seconds, peak, workloads.line_count(OUTPUT / "command.txt")


def duckdb_run(file, threads):
    """DuckDB's distinct count once; returns (load + query seconds, query seconds, unique paths)."""
    done = subprocess.run(["node", str(HERE / "duckdb_count.mjs"), str(DUCKDB), str(file),
                           str(threads)], stdout=subprocess.PIPE, check=True)
    result = json.loads(done.stdout)
    return result["load_s"] + result["query_s"], result["query_s"], result["unique_paths"]


def start_cluster(workers):
    """A cluster of `workers` processes whose workers have imported the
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


def peak_rss():
    """This process's peak resident set, in MiB (run on each worker): VmHWM,
    that of its own program only, where getrusage() would also report the
    resident set of the process it was forked from, up to the exec."""
    status = Path("/proc/self/status").read_text()
    return int(re.search(r"^VmHWM:\s*(\d+) kB", status, re.MULTILINE)[1]) / 1024


def cluster_run(client, job, file, presorted, workers):
    """One job on the cluster; returns (seconds, unique paths)."""
    shutil.rmtree(OUTPUT / "cluster", ignore_errors=True)
    # A run's keys are those of the run before (the graph is pure), whose
    # results the scheduler may still hold and would hand back at once.
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        time.sleep(0.01)
    started = time.perf_counter()
    paths = read_unique_paths(str(file), blocksize=file.stat().st_size // workers,
                              presorted=presorted)
    if job == "count":
        count = paths.count().compute(scheduler=client)
        return time.perf_counter() - started, count
    written = paths.to_files(str(OUTPUT / "cluster"), compute=False).compute(scheduler=client)
    seconds = time.perf_counter() - started
    in_files = sum(workloads.line_count(part) for part in (OUTPUT / "cluster").iterdir())
    if in_files != written:
        sys.exit(f"scale_out: the files hold {in_files:,} paths, to_files() wrote {written:,}")
    return seconds, written


def summary(runs, **extra):
    """Median, min and max of (seconds, ...) runs."""
    seconds = [run[0] for run in runs]
    return {"median": statistics.median(seconds), "min": min(seconds), "max": max(seconds),
            **extra}


def check(name, expected, found):
    if found != expected:
        sys.exit(f"scale_out: {name} found {found:,} unique paths, the module {expected:,}")


def timing(entry, spread):
    text = f"{entry['median']:.2f}"
    return text + f" ({entry['min']:.2f}–{entry['max']:.2f})" if spread else text


def markdown(report, runs, worker_counts, duckdb_skipped):
    spread = runs > 1
    results = report["results"]
    lines = [f"# Scale-out: read_unique_paths on a LocalCluster\n\n"
             f"Wall time in seconds, median of {runs} run{'s' if spread else ''}"
             f"{' (min–max)' if spread else ''}, and speedup over the pathtrie command in one "
             f"process; one thread per worker, one block a worker; the machine has "
             f"{os.cpu_count()} cores. Sorted listings: presorted=True (range merge); shuffled: "
             "presorted=False (hash split).\n"]
    header = ["listing, job", "command s",
              *(f"{count} worker{'s' if count > 1 else ''} s" for count in worker_counts)]
    lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for name, entry in results.items():
        reference = entry["command"]["median"]
        cells = [timing(entry["command"], spread)]
        cells += [f"{timing(entry[str(count)], spread)}, {reference / entry[str(count)]['median']:.1f}×"
                  for count in worker_counts]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append("\nDuckDB's `count(DISTINCT prefix)` at as many threads as workers, load "
                 "+ query (query alone), beside the count on the cluster:\n")
    if duckdb_skipped:
        lines.append(f"DuckDB left out: {duckdb_skipped}.")
    else:
        header = ["listing", *(f"{count} thread{'s' if count > 1 else ''}" for count in worker_counts)]
        lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for name, entry in report["duckdb"].items():
            cells = []
            for count in worker_counts:
                duck, ours = entry[str(count)], results[f"{name}, count"][str(count)]["median"]
                cells.append(f"{timing(duck, spread)} ({duck['query_s']:.2f}), "
                             f"{duck['median'] / ours:.1f}× pathtrie.dask's time")
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["\nCluster start-up (workers started, the module imported) and the largest "
              "peak resident set of a worker over all its jobs, beside the command's peak "
              "over the number of workers:\n",
              "| workers | start-up s | worker peak MiB | command peak MiB / workers |",
              "|---|---|---|---|"]
    command_peak = max(entry["command"]["peak_mib"] for entry in results.values())
    for count in worker_counts:
        lines.append(f"| {count} | {report['startup_s'][str(count)]:.2f} | "
                     f"{report['worker_peak_mib'][str(count)]:,.0f} | {command_peak / count:,.0f} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one run, 1 and 8 workers")
    parser.add_argument("--runs", type=int, help="runs of each job (default 3, 1 with --quick)")
    args, runs = workloads.parse_real_arguments(parser, "scale_out", lambda args: listings())
    if runs is None:
        return
    cores = os.cpu_count()
    worker_counts = [count for count in ((1, 8) if args.quick else WORKERS) if count <= cores]
    if not args.quick and cores > WORKERS[-1]:
        worker_counts.append(cores)

    RESULTS.mkdir(parents=True, exist_ok=True)
    OUTPUT.mkdir(parents=True, exist_ok=True)
    workloads.make_listings_apart(__file__)
    files = listings()
    report = {"runs": runs, "cores": cores, "results": {}, "duckdb": {}, "startup_s": {},
              "worker_peak_mib": {}}
    results = report["results"]
    for listing, (file, _, _) in files.items():
        for job in JOBS:
            print(f"scale_out: {listing}, {job}: the command", file=sys.stderr)
            timed = [command_run(job, file) for _ in range(runs)]
            for _, _, found in timed:
                check(f"the command ({job})", timed[0][2], found)
            results[f"{listing}, {job}"] = {"command": summary(
                timed, peak_mib=max(peak for _, peak, _ in timed), unique_paths=timed[0][2])}

    duckdb_skipped = workloads.duckdb_ready(DUCKDB)
    if duckdb_skipped:
        print(f"scale_out: DuckDB left out: {duckdb_skipped}", file=sys.stderr)
    for listing, (file, _, counted) in files.items():
        if duckdb_skipped or not counted:
            continue
        expected = results[f"{listing}, count"]["command"]["unique_paths"]
        entry = report["duckdb"][listing] = {}
        for count in worker_counts:
            print(f"scale_out: {listing}: DuckDB, {count} threads", file=sys.stderr)
            timed = [duckdb_run(file, count) for _ in range(runs)]
            for _, _, found in timed:
                check(f"DuckDB on {listing}", expected, found)
            entry[str(count)] = summary(timed, query_s=statistics.median(run[1] for run in timed))

    for count in worker_counts:
        cluster, client, report["startup_s"][str(count)] = start_cluster(count)
        with cluster, client:
            for listing, (file, presorted, _) in files.items():
                for job in JOBS:
                    name = f"{listing}, {job}"
                    print(f"scale_out: {name}: {count} workers", file=sys.stderr)
                    timed = [cluster_run(client, job, file, presorted, count) for _ in range(runs)]
                    for _, found in timed:
                        check(f"{name} on {count} workers",
                              results[name]["command"]["unique_paths"], found)
                    results[name][str(count)] = summary(timed)
            report["worker_peak_mib"][str(count)] = max(client.run(peak_rss).values())
    shutil.rmtree(OUTPUT)

    workloads.write_report(RESULTS, "scale-out", report,
                           markdown(report, runs, worker_counts, duckdb_skipped))


if __name__ == "__main__":
    main()
