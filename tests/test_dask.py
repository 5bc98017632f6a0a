"""pathtrie.dask: on a LocalCluster of worker processes, and, for the merges
under random listings split at random points, on the synchronous scheduler;
the Bag functions and read_unique_paths over listing files. Every result is
compared with one PathTrie over the same input."""

import re
import shutil
import tempfile
import warnings
from pathlib import Path

import pytest

from conftest import LEAKS_CHECKED

if LEAKS_CHECKED:
    pytest.skip("numpy leaks at exit under LeakSanitizer", allow_module_level=True)

import dask
import dask.bag as db
from distributed import Client, LocalCluster
from hypothesis import given, settings, strategies as st

# Without dask-expr, which Debian does not ship, importing dask.dataframe warns
# in either mode of its query-planning option; the warning says nothing about
# this module.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", FutureWarning)
    import dask.dataframe as dd
import pandas as pd

from _pathtrie import PathTrie
from chosen_names import crc_colliding_paths
from pathmodel import nodes
from pathtrie.dask import count_unique_paths, read_unique_paths, unique_paths, unique_paths_series


@pytest.fixture(scope="module")
def cluster_client():
    """A client of two worker processes; passed as the scheduler, not made the
    default, so that the other tests run on the synchronous scheduler. Without
    a dashboard the scheduler still serves HTTP, by default on the dashboard's
    port, which may be taken: any free port does."""
    with (LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                       dashboard_address=None, scheduler_kwargs={"dashboard_address": ":0"})
          as cluster,
          Client(cluster, set_as_default=False) as client):
        yield client


def bag_of(partitions):
    """A Bag with exactly these partitions."""
    return db.from_delayed([dask.delayed(list(partition), pure=True) for partition in partitions])


def one_trie(paths):
    """The unique paths of one PathTrie over every path, as a set of bytes:
    spelled from the model, since a name may hold any byte but '/' and so no
    separator splits every listing, and as many as the trie counts."""
    trie = PathTrie()
    trie.insert_many(paths)
    spelled = {b"/".join(node).removeprefix(b"/") if node[0] == b"/" and len(node) > 1
               else b"/".join(node) for node in nodes(paths)}
    assert len(spelled) == trie.count_unique_paths()
    return spelled


def assert_unique_paths(partitions, presorted, scheduler, npartitions=None):
    """Asserts that both functions agree with one PathTrie, that no path comes
    twice (so no two output partitions share one), and that the output holds
    str exactly when the input does."""
    paths = [path for partition in partitions for path in partition]
    expected = one_trie(paths)
    bag = bag_of(partitions)
    result = unique_paths(bag, presorted=presorted, npartitions=npartitions)
    if presorted:
        assert result.npartitions == bag.npartitions
    else:
        assert result.npartitions == npartitions or 1 <= result.npartitions <= bag.npartitions
    listed, count = dask.compute(result, count_unique_paths(bag, presorted=presorted,
                                                            npartitions=npartitions),
                                 scheduler=scheduler)
    kind = str if all(isinstance(path, str) for path in paths) else bytes
    assert all(type(path) is kind for path in listed)
    as_bytes = [path.encode() if kind is str else path for path in listed]
    assert len(as_bytes) == len(set(as_bytes)) == count
    assert set(as_bytes) == expected


PACKAGES = ("a", "a-b", "a.b", "a0", "b", "zlib1g", "é")
SORTED = sorted({f"usr/{top}/{package}/{name}"
                 for top in ("bin", "lib", "lib/x86_64-linux-gnu", "share/doc")
                 for package in PACKAGES for name in ("f", "f.gz", "..", "g/h")}
                | {"etc/hosts", "usr/lib/a", "usr/share/doc/a-b"})
SHUFFLED = SORTED[1::2] + SORTED[::-2]
EVERY_BYTE = bytes(range(256)).replace(b"/", b"")

# (name, partitions, whether they keep the promise of presorted=True)
LISTINGS = [
    ("sorted listing", [SORTED[:40], SORTED[40:41], SORTED[41:150], SORTED[150:]], True),
    ("shuffled listing", [SHUFFLED[:70], SHUFFLED[70:]], False),
    ("'..' and a leading '/' in normal form",
     [["/srv/..", "/srv/../x", "a/../..", "a/b"], ["b/.."]], True),
    ("'.', '//', '', a trailing and a leading '/'",
     [["a/./b", "./a", "a//b/", "/a"], ["a", "//a/.", ".", "", "/"]], False),
    ("a file that is also a directory", [["a/b"], ["a/b-x"], ["a/b/c"]], True),
    ("duplicates across partition boundaries",
     [["a/b", "a/b"], ["a/b", "a/c"], ["a/c"], ["a/c/d"]], True),
    ("empty partitions", [[], ["a/b"], [], [], ["a/c", "b"], []], True),
    ("one empty partition", [[]], True),
    ("one partition", [SORTED], True),
    ("bytes not UTF-8", [[b"a/\xc3\xa9", b"a/\xff/x"], [b"b\xfe"]], True),
    ("str and bytes", [["a/b", "a/é"], [b"a/\xff"]], True),
    ("names holding every byte but '/'",
     [[b"x\n/" + EVERY_BYTE], [b"x\n/\n\0", b"x\n/\n\0/y"]], True),
]


@pytest.mark.parametrize("partitions, presorted", [
    pytest.param(partitions, presorted,
                 id=f"{name}, {'range merge' if presorted else 'hash split'}")
    for name, partitions, sorted_and_normal in LISTINGS
    for presorted in (True, False) if sorted_and_normal or not presorted
])
def test_unique_paths_equal_one_trie_on_a_cluster(cluster_client, partitions, presorted):
    assert_unique_paths(partitions, presorted, cluster_client)


@pytest.mark.parametrize("partitions, message", [
    pytest.param([["a/c", "a/b"]], "'a/b' sorts before 'a/c'", id="unsorted in a partition"),
    pytest.param([["a/b"], [], ["a/a", "a/c"]], "'a/a' sorts before 'a/b'",
                 id="unsorted across partitions"),
    pytest.param([["a/b", "a/b/c", "a/b-x"]], "'a/b-x' sorts before 'a/b/c'",
                 id="sorted by components, not bytes"),
    pytest.param([[b"b", b"a\xff"]], "b'a\\xff' sorts before b'b'", id="unsorted bytes"),
    pytest.param([["a", "b//c", "c/./d"], ["a"]], "'b//c' is not in normal form",
                 id="the first offending key, in a partition"),
    pytest.param([["b"], ["a", "c//d"]], "'a' sorts before 'b'",
                 id="the first offending key, at a boundary"),
    *(pytest.param([[key, "z"], ["z"]], f"{key!r} is not in normal form", id=f"not normal: {key!r}")
      for key in ("a//b", "a/b/", "./a", "a/./b", "a/.", ".", "", "//a", "/.", "a\0/./b")),
])
def test_a_broken_presorted_promise_raises_value_error(cluster_client, partitions, message):
    bag = bag_of(partitions)
    for result in (count_unique_paths(bag, presorted=True), unique_paths(bag, presorted=True)):
        with pytest.raises(ValueError, match=re.escape(f"presorted=True, but {message}")):
            result.compute(scheduler=cluster_client)


@pytest.mark.parametrize("presorted", [True, False], ids=["range merge", "hash split"])
def test_unique_paths_series_keeps_name_and_dtype(cluster_client, presorted):
    series = dd.from_pandas(pd.Series(SORTED, name="key", dtype="string"), npartitions=3)
    result = unique_paths_series(series, presorted=presorted)
    assert result.npartitions == series.npartitions
    computed = result.compute(scheduler=cluster_client)
    assert computed.name == "key" and computed.dtype == "string"
    assert computed.is_unique
    assert {path.encode() for path in computed} == one_trie(SORTED)


def test_import_names_the_missing_package(run_python):
    run_python("""
        import sys
        sys.modules["dask"] = None
        try:
            import pathtrie.dask
        except ImportError as error:
            assert "pathtrie.dask needs the 'dask' package" in str(error), str(error)
            assert error.name == "dask", error.name
        else:
            raise AssertionError("imported")
    """)


def test_import_loads_no_collection_module(run_python):
    # Workers import the module to run its tasks, which need no Bag, no
    # dataframe and no pandas.
    run_python("""
        import sys
        import pathtrie.dask
        loaded = [name for name in ("dask.bag", "dask.dataframe", "pandas", "numpy") if name in sys.modules]
        assert not loaded, loaded
    """)


# Names that sort just before, at and after '/' and '.', and a NUL, so that
# partition boundaries fall between a directory and its neighbours.
NAMES = st.sampled_from(["a", "a-", "a.b", "a0", "b", "..", "...", "é", "a\0"])
NORMAL_PATHS = st.lists(st.tuples(st.booleans(), st.lists(NAMES, min_size=1, max_size=4)).map(
    lambda path: ("/" if path[0] else "") + "/".join(path[1])), max_size=30)
PIECES = st.sampled_from([b"", b".", b"..", b"a", b"a-", b"b", b"\xff", b"\n", b"\0"])
RAW_PATHS = st.lists(st.lists(PIECES, max_size=5).map(b"/".join), max_size=30)
CUTS = st.lists(st.integers(0, 30), max_size=6)
# The hash split's output partitions: chosen for the job, or given.
BUCKETS = st.one_of(st.none(), st.integers(1, 5))


def split_at(paths, cuts):
    bounds = [0, *sorted(min(cut, len(paths)) for cut in cuts), len(paths)]
    return [paths[start:end] for start, end in zip(bounds, bounds[1:])]


@settings(max_examples=150, derandomize=True, deadline=None, database=None)
@given(paths=NORMAL_PATHS, cuts=CUTS, presorted=st.booleans())
def test_merges_of_sorted_listings_split_anywhere(paths, cuts, presorted):
    assert_unique_paths(split_at(sorted(paths), cuts), presorted, scheduler="sync")


@settings(max_examples=150, derandomize=True, deadline=None, database=None)
@given(paths=RAW_PATHS, cuts=CUTS, npartitions=BUCKETS)
def test_hash_split_of_any_listing_split_anywhere(paths, cuts, npartitions):
    assert_unique_paths(split_at(paths, cuts), False, "sync", npartitions)


# read_unique_paths over listing files.

def write_listing(directory, partitions, separator):
    """The partitions as files, one a partition, each record followed by the
    separator, named in the partitions' order."""
    directory.mkdir()
    for index, partition in enumerate(partitions):
        records = [path.encode() if isinstance(path, str) else path for path in partition]
        (directory / f"part-{index:02}.txt").write_bytes(b"".join(record + separator
                                                                 for record in records))
    return str(directory / "*.txt")


def assert_files_unique_paths(tmp_path, partitions, presorted, scheduler, blocksize=40,
                              separator=b"\n", npartitions=None):
    """Asserts that the count and the files written agree with one PathTrie,
    and that the files, joined in any order, are the listing: every path once,
    each followed by the separator."""
    expected = one_trie([path for partition in partitions for path in partition])
    listing = write_listing(tmp_path / "in", partitions, separator)
    paths = read_unique_paths(listing, separator=separator, blocksize=blocksize,
                              presorted=presorted, npartitions=npartitions)
    if npartitions and paths.blocks:
        assert paths.npartitions == npartitions
    count, written = dask.compute(paths.count(),
                                  paths.to_files(str(tmp_path / "out" / "*.txt"), compute=False),
                                  scheduler=scheduler)
    files = sorted((tmp_path / "out").iterdir()) if paths.npartitions else []
    assert len(files) == paths.npartitions
    assert all(file.read_bytes().endswith(separator) for file in files if file.stat().st_size)
    joined = b"".join(file.read_bytes() for file in reversed(files))
    found = joined.split(separator)[:-1]
    assert len(found) == len(set(found)) == count == written
    assert set(found) == expected


# Names that hold the line separator cannot be read as lines.
FILE_LISTINGS = [(name, partitions, sorted_and_normal) for name, partitions, sorted_and_normal
                 in LISTINGS if not any(b"\n" in (path.encode() if isinstance(path, str) else path)
                                        for partition in partitions for path in partition)]


@pytest.mark.parametrize("partitions, presorted", [
    pytest.param(partitions, presorted,
                 id=f"{name}, {'range merge' if presorted else 'hash split'}")
    for name, partitions, sorted_and_normal in FILE_LISTINGS
    for presorted in (True, False) if sorted_and_normal or not presorted
])
def test_read_unique_paths_equal_one_trie_on_a_cluster(cluster_client, tmp_path, partitions,
                                                       presorted):
    assert_files_unique_paths(tmp_path, partitions, presorted, cluster_client)


@settings(max_examples=60, derandomize=True, deadline=None, database=None)
@given(paths=NORMAL_PATHS, cuts=CUTS, presorted=st.booleans(), blocksize=st.integers(1, 200),
       separator=st.sampled_from([b"\n", b"\r"]), npartitions=BUCKETS)
def test_files_of_sorted_listings_split_anywhere(tmp_path_factory, paths, cuts, presorted,
                                                 blocksize, separator, npartitions):
    assert_files_unique_paths(tmp_path_factory.mktemp("listing"), split_at(sorted(paths), cuts),
                              presorted, "sync", blocksize, separator,
                              None if presorted else npartitions)


# More partitions than one merge takes pieces, squared: the pieces of a
# bucket are merged in a tree of three levels; as files, the hash split reads
# many blocks into the trie of one task.
MANY = [f"srv/d{index % 37}/{'x' * (index % 5)}f{index}" for index in range(1_200)]


@pytest.mark.parametrize("presorted", [True, False], ids=["range merge", "hash split"])
def test_many_partitions_merge_exactly(tmp_path, presorted):
    listing = sorted(MANY) if presorted else MANY
    npartitions = None if presorted else 3
    assert_unique_paths([[path] for path in listing], presorted, "sync", npartitions)
    assert_files_unique_paths(tmp_path, [listing], presorted, "sync", blocksize=15,
                              npartitions=npartitions)


@pytest.mark.parametrize("partitions, message", [
    pytest.param([["a/c", "a/b"]], "b'a/b' sorts before b'a/c'", id="unsorted in a block"),
    pytest.param([["a/b"], [], ["a/a", "a/c"]], "b'a/a' sorts before b'a/b'",
                 id="unsorted across files"),
    pytest.param([["a", "b//c", "c/./d"], ["a"]], "b'b//c' is not in normal form",
                 id="the first offending record"),
    pytest.param([["b"], ["a", "c//d"]], "b'a' sorts before b'b'", id="the first, at a boundary"),
    pytest.param([["a", "", "b"]], "b'' is not in normal form", id="an empty record"),
])
def test_a_broken_presorted_promise_in_files_raises_value_error(tmp_path, partitions, message):
    listing = write_listing(tmp_path / "in", partitions, b"\n")
    paths = read_unique_paths(listing, blocksize=4, presorted=True)
    for result in (paths.count(), paths.to_files(str(tmp_path / "out"), compute=False)):
        with pytest.raises(ValueError, match=re.escape(f"presorted=True, but {message}")):
            result.compute(scheduler="sync")


def test_empty_listing_files_have_no_unique_paths(tmp_path):
    listing = write_listing(tmp_path / "in", [[], []], b"\n")
    for presorted in (True, False):
        paths = read_unique_paths(listing, presorted=presorted)
        assert paths.npartitions == 0
        assert paths.count().compute(scheduler="sync") == 0


@pytest.mark.parametrize("separator", [b"", b"\r\n", b"/", "\n"])
def test_read_unique_paths_refuses_a_bad_separator(tmp_path, separator):
    listing = write_listing(tmp_path / "in", [["a"]], b"\n")
    with pytest.raises(ValueError, match="separator must be a single byte other than b'/'"):
        read_unique_paths(listing, separator=separator)


# Where to_files writes.

def written_job(tmp_path, partitions=(["a/b", "c"],)):
    return read_unique_paths(write_listing(tmp_path / "in", partitions, b"\n"), blocksize=4)


@pytest.mark.parametrize("target, existing", [
    pytest.param("out", "out/0.part", id="a directory"),
    pytest.param("out/*.txt", "out/old.txt", id="a '*' in the file name"),
    pytest.param("out/part-*", "out/README", id="a file of another naming"),
])
def test_to_files_refuses_a_directory_that_holds_files(tmp_path, target, existing):
    paths = written_job(tmp_path)
    (tmp_path / existing).parent.mkdir()
    (tmp_path / existing).write_bytes(b"stale\n")
    with pytest.raises(FileExistsError) as raised:
        paths.to_files(str(tmp_path / target), compute=False)
    assert raised.value.filename == str(tmp_path / "out")
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [Path(existing).name]


def test_to_files_refuses_to_write_over_a_listed_file(tmp_path):
    paths = written_job(tmp_path)
    files = [str(tmp_path / f"{index}.txt") for index in range(paths.npartitions)]
    Path(files[-1]).write_bytes(b"stale\n")
    with pytest.raises(FileExistsError) as raised:
        paths.to_files(files)
    assert raised.value.filename == files[-1]
    for wrong in (files + ["one too many"], files[:-1]):
        with pytest.raises(ValueError, match=f"needs {paths.npartitions} paths"):
            paths.to_files(wrong)


@pytest.mark.parametrize("presorted", [True, False], ids=["range merge", "hash split"])
def test_an_empty_job_makes_the_empty_directory(tmp_path, presorted):
    listing = write_listing(tmp_path / "in", [[], []], b"\n")
    (tmp_path / "empty").mkdir()
    for target in ("out", "nested/out/*.txt", "empty"):
        paths = read_unique_paths(listing, presorted=presorted)
        assert paths.to_files(str(tmp_path / target)) == 0
        assert list((tmp_path / target.removesuffix("/*.txt")).iterdir()) == []


def test_to_files_into_a_file_or_with_a_misplaced_star_is_refused(tmp_path):
    paths = written_job(tmp_path)
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        paths.to_files(str(tmp_path / "file"))
    for target in ("out-*/x.txt", "out/*-*.txt"):
        with pytest.raises(ValueError, match="one '\\*', in the file's name"):
            paths.to_files(str(tmp_path / target))


def test_a_directory_it_may_not_make_is_reported_as_a_permission_error(run_python):
    # Root may write anywhere: the child drops to nobody, in a directory
    # that nobody may enter but not change.
    place = Path(tempfile.mkdtemp())
    try:
        write_listing(place / "in", [["a/b"]], b"\n")
        place.chmod(0o555)
        (place / "in").chmod(0o555)
        run_python(f"""
            import os
            if os.getuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            from pathtrie.dask import read_unique_paths
            paths = read_unique_paths({str(place / "in" / "*.txt")!r})
            try:
                paths.to_files({str(place / "missing" / "out")!r}, compute=False)
            except PermissionError as error:
                assert error.filename == {str(place / "missing")!r}, error
            else:
                raise AssertionError("no PermissionError")
        """)
    finally:
        shutil.rmtree(place)


def test_names_chosen_for_one_crc32_bucket_spread_over_every_partition(tmp_path):
    paths = crc_colliding_paths(8_000, 8)
    unique = read_unique_paths(write_listing(tmp_path / "in", [paths], b"\n"), blocksize=20_000,
                               npartitions=8)
    assert unique.blocks > 1
    assert unique.to_files(str(tmp_path / "out"), compute=False).compute(scheduler="sync") == 8_044
    sizes = [len(file.read_bytes().splitlines()) for file in (tmp_path / "out").iterdir()]
    assert len(sizes) == 8 and max(sizes) <= 1.25 * 8_044 / 8
