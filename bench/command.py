"""The pathtrie command as a whole, as ratios within one run.

- One long record: the command reading one line of 32, 64 and 128 MiB, and
  the same bytes in lines of 4 KiB, with --max-length above the line's length.
  Reading is linear in the input if the one line's time grows no faster than
  its size: at most 4 times as long at 128 MiB as at 32 MiB, where a reader
  that copies the whole record again for each chunk takes 16 times as long;
  and if one line / lines stays within a small factor at every size (one
  name of 128 MiB is hashed, copied and listed, a line of 4 KiB found again).
- --sort: the peak resident set and the time of writing the listing sorted,
  against writing it in the trie's own order, on the synthetic listing of
  3,000,000 paths (bench/workloads.py).

Each run is the command in a fresh process writing to /dev/null, timed by the
wall clock, start-up included; the peak is the child's ru_maxrss, which this
small parent cannot raise. The medians of the runs are reported. Writes
build/bench/command.md (also printed). Needs _pathtrie and the checkout on
PYTHONPATH; bench/run sets that up.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import workloads

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "bench"
RECORD_MIB = (32, 64, 128)
LINE_BYTES = 4096
SORTED_PATHS = 3_000_000


def run(arguments, file):
    """Runs the command once on a file; returns (seconds, peak resident bytes)."""
    started = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        command = subprocess.Popen([sys.executable, "-m", "pathtrie", *arguments, str(file)], stdout=sink)
        _, status, usage = os.wait4(command.pid, 0)
    seconds = time.perf_counter() - started
    command.returncode = os.waitstatus_to_exitcode(status)
    if command.returncode != 0:
        sys.exit(f"command: pathtrie {' '.join(arguments)} {file} ended with status {command.returncode}")
    return seconds, usage.ru_maxrss * 1024


def medians(runs, arguments, file):
    """The median seconds and peak resident bytes of `runs` runs."""
    results = [run(arguments, file) for _ in range(runs)]
    return statistics.median(r[0] for r in results), statistics.median(r[1] for r in results)


def long_record(runs, directory):
    """The rows of the long-record table, and the growth of the one line's time."""
    limit = ["--max-length", str((max(RECORD_MIB) << 20) + 1)]
    rows, one_line = [], {}
    for mib in RECORD_MIB:
        size = mib << 20
        line, lines = directory / f"line-{mib}", directory / f"lines-{mib}"
        line.write_bytes(b"x" * size)
        lines.write_bytes((b"x" * (LINE_BYTES - 1) + b"\n") * (size // LINE_BYTES))
        one_line[mib], _ = medians(runs, limit, line)
        in_lines, _ = medians(runs, limit, lines)
        rows.append(f"| {mib} MiB | {one_line[mib]:.2f} | {in_lines:.2f} | {one_line[mib] / in_lines:.2f} |")
        line.unlink()
        lines.unlink()
    return rows, one_line[max(RECORD_MIB)] / one_line[min(RECORD_MIB)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one run of each")
    # bench/run passes on the options of the other benchmarks; these two
    # choose listings, and only the --sort table needs one (a synthetic one).
    parser.add_argument("--skip-real", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--skip-synthetic", action="store_true", help="leave out the --sort table")
    args = parser.parse_args()
    runs = 1 if args.quick else args.runs
    RESULTS.mkdir(parents=True, exist_ok=True)
    directory = RESULTS / "command-input"
    directory.mkdir(exist_ok=True)
    try:
        rows, growth = long_record(runs, directory)
    finally:
        shutil.rmtree(directory)
    report = [f"## The command, medians of {runs} run(s)", "",
              "| one record of | one line s | in 4 KiB lines s | one line / lines |", "|---|---|---|---|",
              *rows, "",
              f"One line of {max(RECORD_MIB)} MiB / one line of {min(RECORD_MIB)} MiB: {growth:.2f} "
              f"(linear: {max(RECORD_MIB) // min(RECORD_MIB)}, quadratic: "
              f"{(max(RECORD_MIB) // min(RECORD_MIB)) ** 2})"]
    if not args.skip_synthetic:
        listing = workloads.synthetic_file(RESULTS, SORTED_PATHS)
        plain_seconds, plain_peak = medians(runs, [], listing)
        sorted_seconds, sorted_peak = medians(runs, ["--sort"], listing)
        report += ["", f"| listing of {SORTED_PATHS:,} paths | s | peak RSS MiB |", "|---|---|---|",
                   f"| trie order | {plain_seconds:.2f} | {plain_peak / 2**20:,.0f} |",
                   f"| --sort | {sorted_seconds:.2f} | {sorted_peak / 2**20:,.0f} |",
                   f"| --sort / trie order | {sorted_seconds / plain_seconds:.2f} | "
                   f"{sorted_peak / plain_peak:.2f} |"]
    text = "\n".join(report) + "\n"
    (RESULTS / "command.md").write_text(text)
    print(text, end="")


if __name__ == "__main__":
    main()
