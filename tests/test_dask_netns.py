"""pathtrie.dask across hosts of their own: the scheduler, two workers and the
client each run in a network namespace of their own, whose only link besides
`lo` is a veth pair to a bridge in one more namespace, with an address of a
private /24 that exists on those links only. Every message between them
crosses that bridge, as between machines; none passes through this process's
namespace or its loopback. Count and files-out jobs are checked against one
PathTrie, and again after one worker, nanny and all, is killed with SIGKILL in
the middle of a job.

The namespaces are made with unshare(2) and held by descriptors of this
process, not named as `ip netns add` names them: their links and addresses
are seen from them only, so that runs at once (pytest -n) cannot clash, and
the kernel removes each namespace, with its links, once its descriptor is
closed and no process is left in it. The links are made over rtnetlink from
Python, so the test needs root but not the `ip` command, which the
toolchain's root does not hold. The processes are started by this thread
while it is inside a host's namespace, which they inherit.
"""

import contextlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import LEAKS_CHECKED

if LEAKS_CHECKED:
    pytest.skip("numpy leaks at exit under LeakSanitizer", allow_module_level=True)

from test_dask_cluster import (BLOCK, EXPECTED, FILES, HERE, MERGES, PATIENCE, assert_exact, end,
                               held_at_the_gate, wait_for, write_listing)

# The hosts' addresses, in this order: the scheduler, the two workers, the client.
SUBNET = "10.213.47"
SCHEDULER, *WORKERS, CLIENT = [f"{SUBNET}.{host}" for host in range(1, 5)]

# rtnetlink's numbers (linux/netlink.h, linux/rtnetlink.h, linux/if_link.h).
NLMSG_ERROR = 2
NLM_F_REQUEST, NLM_F_ACK, NLM_F_EXCL, NLM_F_CREATE = 0x1, 0x4, 0x200, 0x400
RTM_NEWLINK, RTM_NEWADDR = 16, 20
IFLA_IFNAME, IFLA_MASTER, IFLA_LINKINFO, IFLA_NET_NS_FD = 3, 10, 18, 28
IFLA_INFO_KIND, IFLA_INFO_DATA, VETH_INFO_PEER = 1, 2, 1
IFA_ADDRESS, IFA_LOCAL = 1, 2
IFF_UP = 0x1


def attribute(kind, value):
    """One netlink attribute: a str (sent NUL-ended), an int (a u32), or
    bytes, which nested attributes are."""
    if isinstance(value, str):
        value = value.encode() + b"\0"
    elif isinstance(value, int):
        value = struct.pack("=I", value)
    packed = struct.pack("=HH", 4 + len(value), kind) + value
    return packed + bytes(-len(packed) % 4)


def link(*attributes, up=True):
    """An ifinfomsg that brings the link up (or leaves it as it is), and its
    attributes."""
    flags = IFF_UP if up else 0
    return struct.pack("=BxHiII", socket.AF_UNSPEC, 0, 0, flags, flags) + b"".join(attributes)


def route_request(kind, flags, message):
    """Sends one request to the rtnetlink of the calling thread's namespace
    and waits for its acknowledgement; raises OSError if it is refused."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as route:
        route.bind((0, 0))
        flags |= NLM_F_REQUEST | NLM_F_ACK
        route.send(struct.pack("=IHHII", 16 + len(message), kind, flags, 1, 0) + message)
        reply = route.recv(65536)
    reply_kind, = struct.unpack_from("=H", reply, 4)
    error, = struct.unpack_from("=i", reply, 16)
    assert reply_kind == NLMSG_ERROR, f"rtnetlink answered with a message of type {reply_kind}"
    if error:
        raise OSError(-error, f"rtnetlink refused request {kind}: {os.strerror(-error)}")


def bring_up(name):
    route_request(RTM_NEWLINK, 0, link(attribute(IFLA_IFNAME, name)))


@contextlib.contextmanager
def inside(namespace=None):
    """Moves the calling thread into the network namespace of descriptor
    `namespace`, or into a new one, for the block; yields its descriptor, a
    new one for a new namespace, which the caller closes. The sockets the
    block opens and the processes it starts belong to that namespace; the
    rest of the process, its other threads, stays where it was."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if namespace is None:
            os.unshare(os.CLONE_NEWNET)
            namespace = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        else:
            os.setns(namespace, os.CLONE_NEWNET)
        yield namespace
    finally:
        os.setns(home, os.CLONE_NEWNET)
        os.close(home)


def processes_in(namespaces):
    """The processes in any of the namespaces of these descriptors."""
    names = {f"net:[{os.fstat(namespace).st_ino}]" for namespace in namespaces}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        # A process may end while it is looked at.
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/ns/net") in names:
                found.append(int(pid))
    return found


@contextlib.contextmanager
def network():
    """Yields {address: namespace descriptor} of the four hosts. A fifth
    namespace holds the bridge br0 and one port for each host, a veth whose
    other end is the host's eth0. At the end any process still in these
    namespaces is killed and their descriptors are closed, which removes
    them and their links."""
    with contextlib.ExitStack() as stack:

        def new_namespace():
            with inside() as namespace:
                stack.callback(os.close, namespace)
                bring_up("lo")
            return namespace

        switch = new_namespace()
        hosts = {address: new_namespace() for address in [SCHEDULER, *WORKERS, CLIENT]}

        @stack.callback
        def end_stragglers():
            for pid in processes_in([switch, *hosts.values()]):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)

        create = NLM_F_CREATE | NLM_F_EXCL
        with inside(switch):
            route_request(RTM_NEWLINK, create, link(
                attribute(IFLA_IFNAME, "br0"),
                attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND, "bridge"))))
            bridge = socket.if_nametoindex("br0")
            for port, namespace in enumerate(hosts.values()):
                # The kernel refuses to bring the far end up as it makes
                # the pair (ENOTCONN): that is done in its namespace.
                peer = link(attribute(IFLA_IFNAME, "eth0"), attribute(IFLA_NET_NS_FD, namespace),
                            up=False)
                route_request(RTM_NEWLINK, create, link(
                    attribute(IFLA_IFNAME, f"port{port}"), attribute(IFLA_MASTER, bridge),
                    attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND, "veth")
                              + attribute(IFLA_INFO_DATA, attribute(VETH_INFO_PEER, peer)))))
        for address, namespace in hosts.items():
            with inside(namespace):
                bring_up("eth0")
                local = socket.inet_aton(address)
                eth0 = socket.if_nametoindex("eth0")
                on_eth0 = struct.pack("=BBBBi", socket.AF_INET, 24, 0, 0, eth0)
                route_request(RTM_NEWADDR, create,
                              on_eth0 + attribute(IFA_LOCAL, local) + attribute(IFA_ADDRESS, local))
        yield hosts


@pytest.fixture(scope="session")
def namespaces_made():
    """Skips where this machine cannot make the network: not root, or a
    kernel without network namespaces, bridges or veth links."""
    if os.geteuid() != 0:
        pytest.skip("making network namespaces needs root")
    try:
        with network():
            pass
    except OSError as error:
        pytest.skip(f"cannot make network namespaces joined by a bridge: {error}")


@contextlib.contextmanager
def netns_cluster(directory):
    """A scheduler and two one-thread workers on hosts of their own, each
    started with `python -m dask` in a session of its own; yields (a function
    that starts a client on its host, the worker commands). Ends every process
    it started."""
    scheduler_file = directory / "scheduler.json"
    # The workers and the client import the package, this module and the
    # gated file system as the tests do.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), *sys.path]))

    def command(address, *arguments):
        # Without a dashboard each still serves HTTP; any free port does.
        return [sys.executable, "-m", "dask", *arguments, "--host", address, "--no-dashboard",
                "--dashboard-address", f"{address}:0", "--scheduler-file", str(scheduler_file)]

    processes = []
    with network() as hosts, open(directory / "cluster.log", "wb") as log:

        def start(address, arguments, **options):
            with inside(hosts[address]):
                process = subprocess.Popen(arguments, env=env, stderr=log, start_new_session=True,
                                           **options)
            processes.append(process)
            return process

        def start_client(job):
            """Runs client_main() of the job on the client's host; its
            standard input and output are pipes of text lines."""
            job = dict(job, scheduler_file=str(scheduler_file))
            return start(CLIENT, [sys.executable, "-m", "test_dask_netns", json.dumps(job)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        try:
            start(SCHEDULER, command(SCHEDULER, "scheduler", "--port", "0"), stdout=log)
            wait_for(scheduler_file.exists, "the scheduler's file")
            workers = [start(address, command(address, "worker", "--nthreads", "1"), stdout=log)
                       for address in WORKERS]
            yield start_client, workers
        finally:
            for process in reversed(processes):
                # As a context, it closes its pipes too. One that has ended
                # and been waited for has no session left to signal; what it
                # left in its namespace network() ends.
                with process:
                    if process.poll() is None:
                        end(process)


def client_main(job):
    """The client: connects to the scheduler through the scheduler's file,
    runs the job that `job` describes, and prints its results as JSON lines.
    With a gate it first prints the worker to kill, then waits for a line on
    its standard input before it opens the gate."""
    import fsspec
    from distributed import Client

    from gated_files import GatedFileSystem
    from pathtrie.dask import read_unique_paths

    fsspec.register_implementation("gated", GatedFileSystem, clobber=True)
    with Client(scheduler_file=job["scheduler_file"], timeout=PATIENCE,
                set_as_default=False) as client:
        client.wait_for_workers(2, timeout=PATIENCE)
        cluster = {"scheduler": client.scheduler.address,
                   "workers": list(client.scheduler_info()["workers"])}
        paths = read_unique_paths(job["listing"], blocksize=BLOCK, presorted=job["presorted"],
                                  **job["options"])
        files = paths.to_files(job["out"], compute=False)
        gate = job["options"].get("gate")
        if gate is None:
            result = {"count": paths.count().compute(scheduler=client),
                      "written": files.compute(scheduler=client)}
        else:
            future = client.compute(files)

            wait_for(lambda: held_at_the_gate(client), "job held at the gate")
            victim, keys = max(client.has_what().items(), key=lambda item: len(item[1]))
            pid = client.run(os.getpid, workers=[victim])[victim]
            print(json.dumps({"session": os.getpgid(pid), "results": len(keys),
                              "done": future.done()}), flush=True)
            assert sys.stdin.readline() == "killed\n"
            wait_for(lambda: victim not in client.scheduler_info()["workers"],
                     "lost worker noticed")
            Path(gate).touch()
            result = {"written": future.result(timeout=PATIENCE)}
    print(json.dumps(dict(result, **cluster)), flush=True)


def host(address):
    """The host of one of distributed's addresses, "tcp://HOST:PORT"."""
    return address.removeprefix("tcp://").rpartition(":")[0]


def finished(client, directory):
    """The last line of a client that has ended, as JSON, once it is checked
    that the client spoke to the cluster on the hosts' addresses; the
    cluster's log is named if the client failed."""
    output, _ = client.communicate(timeout=4 * PATIENCE)
    assert client.returncode == 0, f"the client failed; see {directory / 'cluster.log'}"
    result = json.loads(output.splitlines()[-1])
    assert host(result["scheduler"]) == SCHEDULER
    assert sorted(map(host, result["workers"])) == WORKERS
    return result


def job(directory, presorted, **options):
    """A job on a listing written in `directory`, sorted for the range merge
    and shuffled for the hash split, whose files go to `directory`/out."""
    listing = write_listing(directory / "in", shuffled=not presorted)
    return {"listing": str(listing / "*.txt"), "presorted": presorted,
            "out": str(directory / "out"), "options": options}


@pytest.fixture(scope="module")
def cluster(namespaces_made, tmp_path_factory):
    directory = tmp_path_factory.mktemp("netns")
    with netns_cluster(directory) as (start_client, _):
        yield directory, start_client


@pytest.mark.parametrize("presorted", MERGES)
def test_count_and_files_across_hosts(cluster, tmp_path, presorted):
    directory, start_client = cluster
    result = finished(start_client(job(tmp_path, presorted)), directory)
    assert result["count"] == EXPECTED[1]
    assert_exact(result["written"], tmp_path / "out")


@pytest.mark.parametrize("presorted", MERGES)
def test_a_worker_host_killed_mid_job_changes_no_result(namespaces_made, tmp_path, presorted):
    gated = job(tmp_path, presorted, held=f"part-{FILES - 1}.txt", gate=str(tmp_path / "gate"))
    # The last file, one block, waits for the gate, which holds the job once
    # the other worker has nothing left to do, with the results of the blocks
    # before on the workers.
    gated["listing"] = f"gated://{gated['listing']}"
    with netns_cluster(tmp_path) as (start_client, workers):
        client = start_client(gated)
        line = client.stdout.readline()
        assert line, f"the client ended early; see {tmp_path / 'cluster.log'}"
        victim = json.loads(line)
        assert victim["results"] and not victim["done"]
        [worker] = [process for process in workers if process.pid == victim["session"]]
        os.killpg(worker.pid, signal.SIGKILL)
        assert worker.wait(timeout=PATIENCE) == -signal.SIGKILL
        client.stdin.write("killed\n")
        client.stdin.flush()
        result = finished(client, tmp_path)
    assert_exact(result["written"], tmp_path / "out")


if __name__ == "__main__":
    client_main(json.loads(sys.argv[1]))
