"""Runs one way of listing unique paths on one listing file and prints one JSON line.

    candidate.py NAME DATAFILE

The paths are read into a list of str first, untimed. Then the candidate runs
in two timed phases: "build" turns the paths into its structure, "list" turns
that into a list of every unique path. The file-to-file candidates instead
do a whole job of their own: "build" reads the listing file and builds, "list"
writes every unique path to an output file, which is then read back, untimed,
for the digest. The resident set is read before and
after the build phase; the peak is the process's highest resident set, which
includes the input list. The digest, a SHA-256 of the sorted unique paths, lets
the caller check that the candidates agree.

Each candidate imports what it needs itself, so that no other library weighs on
its memory. The floors are not ways of listing: floor-call costs the calls of
an insert loop that does nothing, floor-list the conversion of the finished
list alone.
"""

import contextlib
import hashlib
import json
import os
import sys
import time

import workloads

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def peak_resident_bytes():
    """The peak resident set of this process since it started its program: the
    high-water mark VmHWM. (ru_maxrss would not do: Linux carries it over an
    exec from the image before, here the parent's.)"""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("/proc/self/status has no VmHWM line")


class Phases:
    """The timer of a candidate's two phases; a phase never entered took no time
    and, for the build phase, grew nothing that was measured."""

    def __init__(self):
        self.build_ns = self.list_ns = 0
        self.resident_growth = None

    @contextlib.contextmanager
    def build(self):
        resident = resident_bytes()
        started = time.perf_counter_ns()
        yield
        self.build_ns = time.perf_counter_ns() - started
        self.resident_growth = resident_bytes() - resident

    @contextlib.contextmanager
    def list(self):
        started = time.perf_counter_ns()
        yield
        self.list_ns = time.perf_counter_ns() - started


def walk_up(paths):
    """Returns the set of every path and every prefix of one, each added once.

    A path's prefixes are added from the longest on, up to the first that is
    already there: its own prefixes are then there too.
    """
    unique = set()
    add = unique.add
    for path in paths:
        while path not in unique:
            add(path)
            cut = path.rfind("/")
            if cut < 0:
                break
            path = path[:cut]
    return unique


def filled_trie(paths, phases):
    """Inserts the paths into a new PathTrie, timed as the build phase."""
    import _pathtrie

    trie = _pathtrie.PathTrie()
    insert = trie.insert
    with phases.build():
        for path in paths:
            insert(path)
    return trie


def pathtrie_list(paths, phases):
    trie = filled_trie(paths, phases)
    with phases.list():
        return trie.get_all_unique_paths()


def pathtrie_iter(paths, phases):
    trie = filled_trie(paths, phases)
    with phases.list():
        return list(trie)


def walkup_set(paths, phases):
    with phases.build():
        unique = walk_up(paths)
    with phases.list():
        return list(unique)


def prefix_dict(paths, phases):
    with phases.build():
        unique = {}
        for path in paths:
            cut = path.find("/")
            while cut >= 0:
                unique[path[:cut]] = None
                cut = path.find("/", cut + 1)
            unique[path] = None
    with phases.list():
        return list(unique)


def pathlib_parents(paths, phases):
    from pathlib import PurePosixPath

    with phases.build():
        unique = set()
        for path in paths:
            pure = PurePosixPath(path)
            unique.add(str(pure))
            unique.update(map(str, pure.parents))
        unique.discard(".")
    with phases.list():
        return list(unique)


def pygtrie_nodes(paths, phases):
    import pygtrie

    trie = pygtrie.StringTrie(separator="/")
    with phases.build():
        for path in paths:
            trie[path] = True
    with phases.list():
        found = []

        # Called for every node, the root (whose path is empty) included; its
        # children are walked by iterating over them.
        def visit(path_conv, path, children, *value):
            if path:
                found.append(path_conv(path))
            for _ in children:
                pass

        trie.traverse(visit)
        return found


def marisa(paths, phases):
    import marisa_trie

    with phases.build():
        prefixes = walk_up(paths)
        trie = marisa_trie.Trie(prefixes)
        del prefixes  # it only fed the trie, which is what is measured
    with phases.list():
        return trie.keys()


def pathtrie_many(paths, phases):
    import _pathtrie

    trie = _pathtrie.PathTrie()
    with phases.build():
        trie.insert_many(paths)
    with phases.list():
        return trie.get_all_unique_paths()


def pathtrie_joined(paths, phases):
    """insert_many, then the listing as one bytes object; the list of str for
    the digest is made untimed."""
    import _pathtrie

    trie = _pathtrie.PathTrie()
    with phases.build():
        trie.insert_many(paths)
    with phases.list():
        joined = trie.join_unique_paths()
    return joined.decode().split("\n")[:-1]


def pathtrie_file(datafile, output, phases):
    """The module's file-to-file job: the listing read as one bytes object and
    split by insert_lines, the result written as one bytes object."""
    import _pathtrie

    trie = _pathtrie.PathTrie()
    with phases.build():
        with open(datafile, "rb") as stream:
            trie.insert_lines(stream.read())
    with phases.list():
        with open(output, "wb") as stream:
            stream.write(trie.join_unique_paths())


def walkup_file(datafile, output, phases):
    """The walk-up set as a script would do the same job: read the lines,
    walk up each path, write the set."""
    with phases.build():
        with open(datafile, encoding="utf-8", newline="\n") as stream:
            unique = walk_up(line.removesuffix("\n") for line in stream)
    with phases.list():
        with open(output, "w", encoding="utf-8", newline="\n") as stream:
            stream.write("\n".join(unique))
            stream.write("\n")


def floor_call(paths, phases):
    import _pathtrie_floor

    noop = _pathtrie_floor.Floor().noop
    with phases.build():
        for path in paths:
            noop(path)


def floor_list(paths, phases):
    import _pathtrie_floor

    strings = _pathtrie_floor.Strings(list(walk_up(paths)))
    with phases.list():
        return strings.to_list()


CANDIDATES = {
    "pathtrie-list": pathtrie_list,
    "pathtrie-iter": pathtrie_iter,
    "pathtrie-many": pathtrie_many,
    "pathtrie-joined": pathtrie_joined,
    "walkup-set": walkup_set,
    "prefix-dict": prefix_dict,
    "pathlib": pathlib_parents,
    "pygtrie": pygtrie_nodes,
    "marisa": marisa,
    "floor-call": floor_call,
    "floor-list": floor_list,
}

# Candidates that read the listing file and write their result themselves.
FILE_CANDIDATES = {
    "pathtrie-file": pathtrie_file,
    "walkup-file": walkup_file,
}


def run_file_candidate(name, datafile, phases):
    """Runs a file-to-file candidate; returns its output as a list of str, the
    number of input paths, and the peak resident set of the job."""
    output = f"{datafile}.{name}.out"
    try:
        FILE_CANDIDATES[name](datafile, output, phases)
        peak = peak_resident_bytes()
        unique = workloads.read_paths(output)
    finally:
        if os.path.exists(output):
            os.remove(output)
    return unique, workloads.line_count(datafile), peak


def main():
    names = [*CANDIDATES, *FILE_CANDIDATES]
    if len(sys.argv) != 3 or sys.argv[1] not in names:
        sys.exit(f"usage: candidate.py {{{','.join(names)}}} DATAFILE")
    name, datafile = sys.argv[1:]
    phases = Phases()
    if name in FILE_CANDIDATES:
        unique, input_paths, peak = run_file_candidate(name, datafile, phases)
    else:
        paths = workloads.read_paths(datafile)
        input_paths = len(paths)
        unique = CANDIDATES[name](paths, phases)
        peak = peak_resident_bytes()
    count = digest = per_path = None
    if unique is not None:
        count = len(unique)
        digest = hashlib.sha256("\n".join(sorted(unique)).encode()).hexdigest()
        if phases.resident_growth is not None and count:
            per_path = phases.resident_growth / count
    print(json.dumps({
        "candidate": name,
        "build_s": phases.build_ns / 1e9,
        "list_s": phases.list_ns / 1e9,
        "total_s": (phases.build_ns + phases.list_ns) / 1e9,
        "input_paths": input_paths,
        "unique_paths": count,
        "resident_growth_bytes": phases.resident_growth,
        "bytes_per_unique_path": per_path,
        "peak_rss_bytes": peak,
        "digest": digest,
    }))

if __name__ == "__main__":
    main()
