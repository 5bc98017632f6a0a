"""Scale-out benchmark: pathtrie.dask's read_unique_paths on a LocalCluster of
1, 2, 4 and 8 worker processes and as many as the CPUs this process may use
(one thread each), beside the pathtrie command in one process and DuckDB's count
of distinct prefixes at as many threads.

Listings, each one file on disk, one path a line (bench/workloads.py): Debian's
amd64 listing as published (sorted; about 2 million paths), and the union of
both contents indexes, amd64's and the architecture-independent one (about
8.2 million paths), sorted in byte order as an object store lists keys, and
shuffled. The range merge (presorted=True) runs on both sorted listings, the
hash split (presorted=False) on the shuffled union and on the sorted one too,
so that both merges meet the same data. Two jobs each: the count
(.count()) and the files (.to_files(), whose files' lines must add up to what
it returned).

The blocks: few, of 64 MiB, but never fewer than the workers (Debian's amd64
listing is one 64 MiB block, the union eight), so that every worker reads one;
and many, of 1 MiB (116 and 514). The hash split makes its default
number of output partitions, one a worker here; the range merge one a block.

Each job is timed alone, cluster start-up (workers started, the module
imported) apart. Before each job every worker hands back the memory it freed
(malloc_trim) and resets its peak resident set (writing 5 to
/proc/self/clear_refs), so that its VmHWM afterwards is that job's peak; the
tables give the largest over the workers, and each cluster's idle worker, the
module imported and before any job.

One process: the pathtrie command, `python -m pathtrie --summary FILE` for the
count and `python -m pathtrie FILE > OUT` for the files, with --jobs 1 (one
trie, the reference of the speed-ups) and with its default (threads for the
CPUs it may use), each a fresh process timed whole, with its peak memory.

DuckDB: `count(DISTINCT prefix)` over every prefix of each line of the sorted
listings, with as many threads as workers, from npm's @duckdb/node-api
(which bench/run installs into build/bench/duckdb) under Debian's Node.js;
without either, that part is left out with a line saying why. Load and query
are timed apart.

Targets:

- the hash split's cost a partition, from 32 to 1,024 partitions: the count
  on the synchronous scheduler, in this process, of the first 50,000 lines
  of the shuffled amd64 listing read in 32, 256 and 1,024 blocks;
- many tiny blocks: the count, synchronous, of the whole lines within the
  first 570,000 bytes of that listing in 1 KiB blocks;
- paths crafted so that all of them and every path they imply fall in bucket
  0 of zlib.crc32 modulo 8, against the same tree with random names: count
  and files on 8 workers, npartitions=8, in 8 blocks (the few blocks above);
  the times, the peaks, and the largest output file against an even share.

Every count, the cluster's, the files' and DuckDB's, must equal the module's
(the command's), or the benchmark stops. --runs N: each job N times (3 by
default), the medians reported; --quick: one run, 1 and 8 workers.
Writes build/bench/scale-out.json and build/bench/scale-out.md (the tables,
also printed). Needs _pathtrie and the checkout (for pathtrie.dask) on
PYTHONPATH; bench/run sets that up.
"""

import argparse
import ctypes
import gc
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from distributed import Client, LocalCluster

import workloads
from pathtrie.dask import read_unique_paths

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"
OUTPUT = RESULTS / "scale-out-output"
DUCKDB = RESULTS / "duckdb"
WORKERS = (1, 2, 4, 8)
QUICK_WORKERS = (1, 8)
JOBS = ("count", "files")
MIB = 1 << 20
# Block sizes, each a function of the file's size and the workers.
BLOCKS = {"few": lambda size, workers: min(64 * MIB, size // workers),
          "many": lambda size, workers: MIB}
BLOCKS_SHOWN = {"few": "64 MiB blocks, at least one a worker", "many": "1 MiB blocks"}
# The hash split's cost a partition: the head of the shuffled listing in
# these numbers of blocks.
SCALING_LINES = 50_000
SCALING_BLOCKS = (32, 256, 1024)
SCALING_TARGET = 1.5
TINY_BYTES = 570_000
TINY_BLOCK = 1024
TINY_TARGET = 2.0
# The crafted paths run on as many workers and output partitions as there
# are buckets that their CRC-32 collides in.
CRAFTED_WORKERS = workloads.CRC_BUCKETS
CRAFTED_TARGET = 1.3
SHARE_TARGET = 1.25


def listings():
    """Name: file, each listing the cluster runs on."""
    return {"amd64 sorted": workloads.listing_file(RESULTS),
            "union sorted": workloads.union_listing_file(RESULTS),
            "union shuffled": workloads.union_shuffled_listing_file(RESULTS)}


def configs():
    """Row name: (listing, presorted)."""
    return {"amd64 sorted, range merge": ("amd64 sorted", True),
            "union sorted, range merge": ("union sorted", True),
            "union sorted, hash split": ("union sorted", False),
            "union shuffled, hash split": ("union shuffled", False)}


def target_files():
    """Name: file, each listing of the targets."""
    crafted, control = workloads.crc_colliding_files(RESULTS)
    return {"head": workloads.shuffled_head_file(RESULTS, lines=SCALING_LINES),
            "tiny": workloads.shuffled_head_file(RESULTS, size=TINY_BYTES),
            "crafted": crafted, "random": control}


def make_listings(args):
    listings()
    target_files()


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


def command_run(job, file, jobs):
    """The pathtrie command once, with --jobs `jobs` (None: its default);
    returns {seconds, peak_mib, unique_paths}."""
    command = [sys.executable, "-m", "pathtrie", *(["--jobs", str(jobs)] if jobs else [])]
    if job == "count":
        seconds, peak, output = timed_child([*command, "--summary", str(file)], subprocess.PIPE)
        found = re.search(rb"unique paths:\s*([\d,]+)", output)
        if found is None:
            sys.exit(f"scale_out: no count in the command's summary: {output!r}")
        count = int(found[1].replace(b",", b""))
    else:
        with open(OUTPUT / "command.txt", "wb") as out:
            seconds, peak, _ = timed_child([*command, str(file)], out)
        count = workloads.line_count(OUTPUT / "command.txt")
    return {"seconds": seconds, "peak_mib": peak, "unique_paths": count}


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
    # The default client, as a user's would be, whose threads set the hash
    # split's default number of output partitions.
    client = Client(cluster)
    client.wait_for_workers(workers)
    client.run(__import__, "pathtrie.dask")
    return cluster, client, time.perf_counter() - started


def memory_mib(field):
    """A field of this process's /proc status (VmRSS, VmHWM) in MiB: of its
    own program only, where getrusage() would also count the resident set of
    the process it was forked from, up to the exec."""
    status = Path("/proc/self/status").read_text()
    return int(re.search(rf"^{field}:\s*(\d+) kB", status, re.MULTILINE)[1]) / 1024


def reset_peak():
    """Run on each worker before a job: memory that earlier jobs freed goes
    back to the system, which malloc would otherwise keep as part of the
    resident set, then the peak is set back to what is resident."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    Path("/proc/self/clear_refs").write_text("5")


def cluster_run(client, job, file, presorted, blocksize, npartitions=None):
    """One job on the cluster; returns {seconds, peak_mib (the largest
    worker's), unique_paths, blocks, tasks (of the graph), partitions and for
    files the largest file's paths}."""
    shutil.rmtree(OUTPUT / "cluster", ignore_errors=True)
    # A run's keys are those of the run before (the graph is pure), whose
    # results the scheduler may still hold and would hand back at once.
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
        time.sleep(0.01)
    client.run(reset_peak)
    started = time.perf_counter()
    paths = read_unique_paths(str(file), blocksize=blocksize, presorted=presorted,
                              npartitions=npartitions)
    total = paths.count() if job == "count" else paths.to_files(str(OUTPUT / "cluster"), compute=False)
    found = total.compute(scheduler=client)
    run = {"seconds": time.perf_counter() - started,
           "peak_mib": max(client.run(memory_mib, "VmHWM").values()), "unique_paths": found,
           "blocks": paths.blocks, "tasks": len(total.__dask_graph__()), "partitions": paths.npartitions}
    if job == "files":
        in_files = [workloads.line_count(part) for part in (OUTPUT / "cluster").iterdir()]
        if sum(in_files) != found or len(in_files) != paths.npartitions:
            sys.exit(f"scale_out: {len(in_files)} files hold {sum(in_files):,} paths, to_files() "
                     f"wrote {found:,} in {paths.npartitions}")
        run["largest_file"] = max(in_files)
    return run


def sync_count(file, blocksize):
    """The count on the synchronous scheduler once; returns {seconds, unique_paths, blocks, tasks, partitions}."""
    started = time.perf_counter()
    paths = read_unique_paths(str(file), blocksize=blocksize)
    total = paths.count()
    found = total.compute(scheduler="sync")
    return {"seconds": time.perf_counter() - started, "unique_paths": found, "blocks": paths.blocks,
            "tasks": len(total.__dask_graph__()), "partitions": paths.npartitions}


def summary(runs, **extra):
    """Median, min and max of runs' seconds, the largest peak, and what the
    first run found of everything else."""
    seconds = [run["seconds"] for run in runs]
    kept = {key: value for key, value in runs[0].items() if key not in ("seconds", "peak_mib")}
    return {"median": statistics.median(seconds), "min": min(seconds), "max": max(seconds),
            **({"peak_mib": max(run["peak_mib"] for run in runs)} if "peak_mib" in runs[0] else {}),
            **kept, **extra}


def repeated(runs, run, name, expected):
    """`runs` results of run(), each a dict of seconds, unique_paths and
    more, summed up; each count must be `expected` (None: the first run's)."""
    results = []
    for _ in range(runs):
        result = run()
        check(name, expected, result["unique_paths"])
        expected = result["unique_paths"]
        results.append(result)
    return summary(results)


def check(name, expected, found):
    if expected is not None and found != expected:
        sys.exit(f"scale_out: {name} found {found:,} unique paths, the module {expected:,}")


def timing(entry, spread):
    text = f"{entry['median']:.2f}"
    return text + f" ({entry['min']:.2f}–{entry['max']:.2f})" if spread else text


def table(header, rows):
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header),
            *("| " + " | ".join(map(str, row)) + " |" for row in rows)]


def workers_header(worker_counts, unit):
    return [f"{count} worker{'s' if count > 1 else ''}{unit}" for count in worker_counts]


def met(value, target, unit=""):
    return f"target ≤ {target}{unit}: {'met' if value <= target else 'not met'}"


def markdown(report, runs, worker_counts, duckdb_skipped):
    spread = runs > 1
    results, commands = report["results"], report["commands"]
    lines = [f"# Scale-out: read_unique_paths on a LocalCluster\n\n"
             f"Wall time in seconds, median of {runs} run{'s' if spread else ''}"
             f"{' (min–max)' if spread else ''}, one thread per worker; × is the speed-up over "
             f"the command at --jobs 1 (its default, on {report['cpus']} CPUs, beside it). Range "
             "merge: presorted=True; hash split: presorted=False."]
    for blocks, shown in BLOCKS_SHOWN.items():
        rows = []
        for name, (listing, _) in configs().items():
            for job in JOBS:
                command = commands[listing][job]
                reference = command["1"]["median"]
                cells = [f"{timing(entry, spread)}, {reference / entry['median']:.1f}×"
                         for entry in (results[name][job][blocks][str(count)] for count in worker_counts)]
                rows.append([f"{name}, {job}", timing(command["1"], spread),
                             timing(command["default"], spread), *cells])
        lines += [f"\n## {shown}: seconds\n",
                  *table(["listing, merge, job", "--jobs 1 s", "default s",
                          *workers_header(worker_counts, " s")], rows)]
    for blocks, shown in BLOCKS_SHOWN.items():
        rows = []
        for name, (listing, _) in configs().items():
            for job in JOBS:
                command = commands[listing][job]
                rows.append([f"{name}, {job}", f"{command['1']['peak_mib']:,.0f}",
                             f"{command['default']['peak_mib']:,.0f}",
                             *(f"{results[name][job][blocks][str(count)]['peak_mib']:,.0f}"
                               for count in worker_counts)])
        lines += [f"\n## {shown}: peak resident set, MiB\n\nThe command's; the largest worker's "
                  "peak during the job.\n",
                  *table(["listing, merge, job", "--jobs 1", "default", *workers_header(worker_counts, "")],
                         rows)]
    rows = [[f"{name}, {job}, {blocks}",
             *(f"{entry['blocks']:,} / {entry['tasks']:,} / {entry['partitions']:,}"
               for entry in (results[name][job][blocks][str(count)] for count in worker_counts))]
            for name in configs() for job in JOBS for blocks in BLOCKS]
    lines += ["\n## Blocks read / tasks of the graph / output partitions (files written)\n",
              *table(["listing, merge, job, blocks", *workers_header(worker_counts, "")], rows)]
    lines += ["\n## Clusters\n\nStart-up (workers started, the module imported), and the "
              "largest worker's resident set then, before any job.\n",
              *table(["workers", "start-up s", "idle worker MiB"],
                     [[count, f"{report['clusters'][str(count)]['startup_s']:.2f}",
                       f"{report['clusters'][str(count)]['idle_mib']:,.0f}"] for count in worker_counts])]
    lines.append("\n## DuckDB\n\n`count(DISTINCT prefix)` at as many threads as workers, load "
                 "+ query (query alone), and its time over the range merge's count in few blocks:\n")
    if duckdb_skipped:
        lines.append(f"DuckDB left out: {duckdb_skipped}.")
    else:
        rows = []
        for listing, entry in report["duckdb"].items():
            cells = []
            for count in worker_counts:
                duck = entry[str(count)]
                ours = results[f"{listing}, range merge"]["count"]["few"][str(count)]["median"]
                cells.append(f"{timing(duck, spread)} ({duck['query_s']:.2f}), {duck['median'] / ours:.1f}×")
            rows.append([listing, *cells])
        lines += table(["listing", *(f"{count} thread{'s' if count > 1 else ''}" for count in worker_counts)],
                       rows)
    lines += targets_markdown(report["targets"], spread)
    return "\n".join(lines) + "\n"


def targets_markdown(targets, spread):
    scaling = targets["scaling"]
    entries = [scaling[str(blocks)] for blocks in SCALING_BLOCKS]
    per_block = [entry["median"] / entry["blocks"] for entry in entries]
    ratio = per_block[-1] / per_block[0]
    lines = ["\n## Targets\n",
             f"The hash split's count on the synchronous scheduler, the first {SCALING_LINES:,} lines "
             f"of the shuffled amd64 listing ({scaling['bytes']:,} bytes):\n",
             *table(["blocks", "tasks", "output partitions", "s", "ms a block"],
                    [[f"{entry['blocks']:,}", f"{entry['tasks']:,}", entry["partitions"], timing(entry, spread),
                      f"{1000 * per:.2f}"] for entry, per in zip(entries, per_block)]),
             f"\nTime a block at {SCALING_BLOCKS[-1]:,} blocks over at {SCALING_BLOCKS[0]}: "
             f"{ratio:.2f} ({met(round(ratio, 2), SCALING_TARGET)}).\n"]
    tiny = targets["tiny"]
    lines.append(f"The whole lines in the first {TINY_BYTES:,} bytes of the shuffled amd64 listing "
                 f"({tiny['bytes']:,} bytes), in {TINY_BLOCK:,}-byte blocks: {tiny['blocks']:,} blocks, "
                 f"{tiny['tasks']:,} tasks, {tiny['partitions']} output partition{'s' if tiny['partitions'] > 1 else ''}; the "
                 f"count on the synchronous scheduler took {timing(tiny, spread)} s "
                 f"({met(round(tiny['median'], 2), TINY_TARGET, ' s')}).\n")
    crafted = targets["crafted"]
    rows = []
    for name, entry in crafted.items():
        count, files = entry["count"], entry["files"]
        share = files["unique_paths"] / files["partitions"]
        rows.append([name, f"{entry['paths']:,}", f"{count['unique_paths']:,}", timing(count, spread),
                     timing(files, spread), f"{count['peak_mib']:,.0f}", f"{files['peak_mib']:,.0f}",
                     f"{files['largest_file']:,}", f"{share:,.0f}", f"{files['largest_file'] / share:.3f}"])
    largest = crafted["crafted"]["files"]
    share = largest["largest_file"] * largest["partitions"] / largest["unique_paths"]
    ratios = {job: crafted["crafted"][job]["median"] / crafted["random"][job]["median"] for job in JOBS}
    lines += [f"Paths crafted so that each, and every path it implies, has zlib.crc32 divisible by "
              f"{workloads.CRC_BUCKETS}, in the shape of Debian's architecture-independent listing, "
              f"against the same tree with random names: the hash split on {CRAFTED_WORKERS} workers, "
              f"npartitions={CRAFTED_WORKERS}, {largest['blocks']} blocks; peaks of the largest worker; "
              "the largest output file's paths against an even share (all over the files):\n",
              *table(["names", "paths", "unique", "count s", "files s", "count peak MiB",
                      "files peak MiB", "largest file", "even share", "largest / even"], rows),
              "\nCrafted over random: " + ", ".join(f"{job} {ratio:.2f}" for job, ratio in ratios.items())
              + f" ({met(round(max(ratios.values()), 2), CRAFTED_TARGET)}); the crafted paths' largest "
              f"file over an even share: {share:.3f} ({met(round(share, 3), SHARE_TARGET)})."]
    return lines


def crafted_runs(client, files, runs, expected):
    """The crafted paths and their random twin on the cluster, as the report keeps them."""
    found = {}
    for name in ("crafted", "random"):
        file = files[name]
        entry = found[name] = {"paths": workloads.line_count(file)}
        for job in JOBS:
            print(f"scale_out: {name} names, {job}: {CRAFTED_WORKERS} workers", file=sys.stderr)
            blocksize = BLOCKS["few"](file.stat().st_size, CRAFTED_WORKERS)
            entry[job] = repeated(runs, lambda: cluster_run(client, job, file, False, blocksize,
                                                            CRAFTED_WORKERS),
                                  f"{name} names, {job}", expected[name])
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one run, 1 and 8 workers")
    parser.add_argument("--runs", type=int, help="runs of each job (default 3, 1 with --quick)")
    args, runs = workloads.parse_real_arguments(parser, "scale_out", make_listings)
    if runs is None:
        return
    cpus = os.process_cpu_count()
    worker_counts = [count for count in (QUICK_WORKERS if args.quick else WORKERS) if count <= cpus]
    if not args.quick and cpus > WORKERS[-1]:
        worker_counts.append(cpus)

    RESULTS.mkdir(parents=True, exist_ok=True)
    OUTPUT.mkdir(parents=True, exist_ok=True)
    # Made in a child, so that this process stays small for the commands' peaks.
    workloads.make_listings_apart(__file__)
    started = time.perf_counter()
    files, targets = listings(), target_files()
    report = {"runs": runs, "cpus": cpus, "workers": worker_counts, "commands": {}, "results": {},
              "duckdb": {}, "clusters": {}, "targets": {}}
    commands = report["commands"]
    for listing, file in files.items():
        commands[listing] = {job: {} for job in JOBS}
        expected = None
        for job in JOBS:
            for jobs in (1, None):
                print(f"scale_out: {listing}, {job}: the command, --jobs {jobs or 'default'}", file=sys.stderr)
                entry = commands[listing][job][str(jobs or "default")] = repeated(
                    runs, lambda: command_run(job, file, jobs), f"the command ({job})", expected)
                expected = entry["unique_paths"]
    # The targets' listings are checked against the command's count.
    expected = {name: command_run("count", file, 1)["unique_paths"] for name, file in targets.items()}

    duckdb_skipped = workloads.duckdb_ready(DUCKDB)
    if duckdb_skipped:
        print(f"scale_out: DuckDB left out: {duckdb_skipped}", file=sys.stderr)
    for listing in ("amd64 sorted", "union sorted"):
        if duckdb_skipped:
            break
        entry = report["duckdb"][listing] = {}
        for count in worker_counts:
            print(f"scale_out: {listing}: DuckDB, {count} threads", file=sys.stderr)
            timed = [duckdb_run(files[listing], count) for _ in range(runs)]
            for _, _, found in timed:
                check(f"DuckDB on {listing}", commands[listing]["count"]["1"]["unique_paths"], found)
            entry[str(count)] = summary([{"seconds": seconds} for seconds, _, _ in timed],
                                        query_s=statistics.median(run[1] for run in timed))

    print("scale_out: the targets on the synchronous scheduler", file=sys.stderr)
    head_size = targets["head"].stat().st_size
    scaling = report["targets"]["scaling"] = {"bytes": head_size}
    for blocks in SCALING_BLOCKS:
        # size // blocksize blocks: exactly `blocks` while the block is longer than their number.
        scaling[str(blocks)] = repeated(runs, lambda: sync_count(targets["head"], head_size // blocks),
                                        f"the count in {blocks} blocks", expected["head"])
    report["targets"]["tiny"] = repeated(runs, lambda: sync_count(targets["tiny"], TINY_BLOCK),
                                         f"the count in {TINY_BLOCK}-byte blocks", expected["tiny"])
    report["targets"]["tiny"]["bytes"] = targets["tiny"].stat().st_size

    results = report["results"] = {name: {job: {blocks: {} for blocks in BLOCKS} for job in JOBS}
                                    for name in configs()}
    for count in sorted({*worker_counts, CRAFTED_WORKERS}):
        cluster, client, startup = start_cluster(count)
        with cluster, client:
            report["clusters"][str(count)] = {"startup_s": startup,
                                              "idle_mib": max(client.run(memory_mib, "VmRSS").values())}
            if count == CRAFTED_WORKERS:
                report["targets"]["crafted"] = crafted_runs(client, targets, runs, expected)
            if count not in worker_counts:
                continue
            for name, (listing, presorted) in configs().items():
                file = files[listing]
                for job in JOBS:
                    for blocks, blocksize in BLOCKS.items():
                        print(f"scale_out: {name}, {job}, {blocks} blocks: {count} workers", file=sys.stderr)
                        results[name][job][blocks][str(count)] = repeated(
                            runs, lambda: cluster_run(client, job, file, presorted,
                                                      blocksize(file.stat().st_size, count)),
                            f"{name}, {job} on {count} workers", commands[listing][job]["1"]["unique_paths"])
    shutil.rmtree(OUTPUT)
    report["seconds"] = time.perf_counter() - started
    print(f"scale_out: took {report['seconds'] / 60:.1f} minutes", file=sys.stderr)
    workloads.write_report(RESULTS, "scale-out", report,
                           markdown(report, runs, worker_counts, duckdb_skipped))


if __name__ == "__main__":
    main()
