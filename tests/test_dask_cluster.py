"""pathtrie.dask on a cluster started as on real machines: a scheduler and two
workers from `python -m dask scheduler` and `python -m dask worker`, separate
processes on 127.0.0.1 at free ports. Count and files-out jobs are checked
against one PathTrie, and again after one worker is killed with SIGKILL in
the middle of a job: Dask runs the lost tasks again, and no path may be lost
or counted twice."""

import contextlib
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import LEAKS_CHECKED

if LEAKS_CHECKED:
    pytest.skip("numpy leaks at exit under LeakSanitizer", allow_module_level=True)

import dask
import fsspec
from distributed import Client

from _pathtrie import PathTrie
from gated_files import GatedFileSystem
from pathtrie.dask import read_unique_paths

HERE = Path(__file__).resolve().parent
# How long a cluster may take to start, and a job to end.
PATIENCE = 120

# Names ending before, at and after '/' and '.', in directories of many sizes.
PATHS = sorted({f"srv/{group % 7}/d{group}{tail}/f-{index}.txt".encode()
                for index in range(12_000)
                for group, tail in [(index % 97, ("", "-x", ".y")[index % 3])]})
FILES = 8
LAST_FILE = 100  # paths
BLOCK = 8_000  # bytes


def one_trie(paths):
    trie = PathTrie()
    trie.insert_many(paths)
    listed = trie.join_unique_paths().split(b"\n")[:-1]
    return set(listed), trie.count_unique_paths()


EXPECTED = one_trie(PATHS)


def write_listing(directory, shuffled):
    """The listing in FILES files, sorted across them or in a fixed shuffle;
    the last file holds a few paths only, one block."""
    paths = PATHS[1::2] + PATHS[::2][::-1] if shuffled else PATHS
    directory.mkdir()
    share = -(-(len(paths) - LAST_FILE) // (FILES - 1))
    for index in range(FILES):
        (directory / f"part-{index}.txt").write_bytes(
            b"".join(path + b"\n" for path in paths[index * share:(index + 1) * share]))
    return directory


@contextlib.contextmanager
def dask_cluster(directory):
    """A client of a scheduler and two one-thread workers, each started with
    `python -m dask` in a session of its own; yields (client, the worker
    commands). Ends every process it started."""
    scheduler_file = directory / "scheduler.json"
    # The workers import the module, the package and the gated file system
    # as the tests do.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), *sys.path]))
    # Without a dashboard each still serves HTTP, by default on ports that may
    # be taken: any free port does.
    common = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
              "--scheduler-file", str(scheduler_file)]
    # As README's recipe starts them: through the interpreter that has the
    # package, whose environment need not hold a `dask` script.
    commands = [[sys.executable, "-m", "dask", "scheduler", "--port", "0", *common]]
    commands += [[sys.executable, "-m", "dask", "worker", "--nthreads", "1", *common]] * 2
    processes = []
    with open(directory / "cluster.log", "wb") as log:
        try:
            for command in commands:
                processes.append(subprocess.Popen(command, env=env, stdout=log, stderr=log,
                                                  start_new_session=True))
                if command[3] == "scheduler":
                    wait_for(scheduler_file.exists, "the scheduler's file")
            with Client(scheduler_file=str(scheduler_file), timeout=PATIENCE,
                        set_as_default=False) as client:
                client.wait_for_workers(2, timeout=PATIENCE)
                yield client, processes[1:]
        finally:
            for process in processes:
                end(process)


def end(process):
    """Ends a command and what it started: asked first, then killed."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=30)


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        assert time.monotonic() < deadline, f"no {what} after {PATIENCE} s"
        time.sleep(0.02)


def assert_exact(written, directory):
    """Asserts that the files in `directory`, joined, are the listing of one
    PathTrie, and that `written` is its count."""
    expected_paths, expected_count = EXPECTED
    found = b"".join(file.read_bytes() for file in sorted(directory.iterdir())).split(b"\n")
    assert found.pop() == b""
    assert len(found) == len(set(found)) == written == expected_count
    assert set(found) == expected_paths


def held_at_the_gate(client):
    """Whether a job whose last block waits for the gate has done all else it
    can, whatever shape its graph has: no task is left on the scheduler's
    queue, and every task in hand is on one worker, the one whose thread the
    held block takes. Tasks assigned to it behind that block stay there as
    long as the scheduler does not steal them, which it need not do."""
    queued = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.queued))
    busy = [keys for keys in client.processing().values() if keys]
    return queued == 0 and len(busy) == 1


@pytest.fixture(scope="module")
def real_cluster(tmp_path_factory):
    with dask_cluster(tmp_path_factory.mktemp("cluster")) as (client, _):
        yield client


MERGES = [pytest.param(True, id="range merge"), pytest.param(False, id="hash split")]


@pytest.mark.parametrize("presorted", MERGES)
def test_count_and_files_on_a_real_cluster(real_cluster, tmp_path, presorted):
    listing = write_listing(tmp_path / "in", shuffled=not presorted)
    paths = read_unique_paths(str(listing / "*.txt"), blocksize=BLOCK, presorted=presorted)
    assert paths.blocks > FILES
    assert paths.count().compute(scheduler=real_cluster) == EXPECTED[1]
    written = paths.to_files(str(tmp_path / "out"), compute=False).compute(scheduler=real_cluster)
    assert_exact(written, tmp_path / "out")


@pytest.mark.parametrize("presorted", MERGES)
def test_a_worker_killed_mid_job_changes_no_result(tmp_path, presorted):
    listing = write_listing(tmp_path / "in", shuffled=not presorted)
    gate = tmp_path / "gate"
    # The last file, one block, waits for the gate, which holds the job once
    # all else it can do is done and its results lie on the workers.
    fsspec.register_implementation("gated", GatedFileSystem, clobber=True)
    paths = read_unique_paths(f"gated://{listing}/*.txt", blocksize=BLOCK, presorted=presorted,
                              held=f"part-{FILES - 1}.txt", gate=str(gate))
    with dask_cluster(tmp_path) as (client, workers):
        future = client.compute(paths.to_files(str(tmp_path / "out"), compute=False))
        wait_for(lambda: held_at_the_gate(client), "job held at the gate")
        victim, keys = max(client.has_what().items(), key=lambda item: len(item[1]))
        assert not future.done()
        victim_session = os.getpgid(client.run(os.getpid, workers=[victim])[victim])
        command = next(process for process in workers if process.pid == victim_session)
        os.killpg(victim_session, signal.SIGKILL)
        command.wait(timeout=PATIENCE)
        wait_for(lambda: victim not in client.scheduler_info()["workers"], "lost worker noticed")
        gate.touch()
        written = future.result(timeout=PATIENCE)
    assert keys
    assert_exact(written, tmp_path / "out")
