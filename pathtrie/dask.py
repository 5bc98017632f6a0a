"""Unique paths of listings too big for one process, on Dask.

The unique paths of a union are the union of each part's unique paths, so every
block or partition runs a PathTrie of its own, in its task (a trie cannot be
pickled), and only small results or joined buffers leave a task. Two entry
points:

- read_unique_paths() reads listing files in blocks, each block straight into
  a trie in the task that reads it, with no Python object per path; the result
  gives the count and writes the listing as files, from the workers;
- unique_paths(), count_unique_paths() and unique_paths_series() take paths
  that already are a Bag or a column.

Two merges put the parts together:

- the range merge, for input sorted in byte order and in normal form
  (``presorted=True``): each partition sends its count, its first and last key
  and their edges, the lengths of the prefixes of those keys that are paths of
  the partition, from which the total and the partitions' overlaps follow
  exactly;
- the hash split, for any input: each task (of a few consecutive blocks, or
  a partition) puts its unique paths in a few buckets by a keyed hash of the
  whole path, under a key drawn at random for the job, and bucket k of every
  task makes output partition k, merged in a tree, so that no two output
  partitions share a path. The number of buckets is bounded apart from the
  number of tasks, so the pieces that move grow with the input, not with its
  square.

The Bag functions' output holds str when every input path is a str, bytes
otherwise. docs/scale-out.md has the reasoning; it works with any Dask
scheduler, a distributed cluster among them.
"""

try:
    # Dask ships no types that a strict check of this package could rely on.
    import dask  # type: ignore[import-not-found, unused-ignore]
    import fsspec.core  # type: ignore[import-not-found, unused-ignore]
    import fsspec.utils  # type: ignore[import-not-found, unused-ignore]
    from dask.delayed import Delayed, delayed  # type: ignore[import-not-found, unused-ignore]
    from dask.highlevelgraph import HighLevelGraph  # type: ignore[import-not-found, unused-ignore]
    from dask.utils import parse_bytes  # type: ignore[import-not-found, unused-ignore]
except ImportError as error:
    # The package that is missing: dask itself, or one that its bags need.
    missing = (error.name or "dask").partition(".")[0]
    raise ImportError(f"pathtrie.dask needs the 'dask' package, with its bags: {error}",
                      name=missing) from error

import copy
import errno
import itertools
import math
import operator
import os
import sys
from collections.abc import Callable, Iterable
from typing import Any, NamedTuple

from _pathtrie import PathTrie

__all__ = ["UniquePaths", "count_unique_paths", "read_unique_paths", "unique_paths",
           "unique_paths_series"]


# The path types of the input; the output holds str or bytes.
Path = str | bytes | bytearray
# A listing travelling between tasks: (separator, joined paths), or (None, a
# list of the paths) when no byte can separate them.
Joined = tuple[bytes, bytes] | tuple[None, list[bytes]]
# A block of a listing file: the file, where the block starts and how long it
# is (None: to the file's end).
Block = tuple[Any, int, int | None]

# The hash split's default number of output partitions: one a thread of the
# cluster while each gets at least MIN_BUCKET_BYTES of input, more once the
# input passes MAX_BUCKET_BYTES a partition (a merge holds its partition's
# pieces, so a few threads need not mean a few huge merges), never more than
# the tasks nor than MAX_BUCKETS. Every task sends a piece to every bucket,
# so the pieces are tasks x buckets: bounding the buckets keeps them linear
# in the tasks.
MIN_BUCKET_BYTES = 32 << 20
MAX_BUCKET_BYTES = 256 << 20
MAX_BUCKETS = 256
# The pieces one merge task takes at most; more are merged in a tree, so that
# no task holds more than this many pieces of its bucket at once.
MERGE_FAN_IN = 32
# The hash split reads consecutive blocks, one at a time, into the trie of one
# task, up to this many bytes in all or an even share of the cluster's
# threads if that is less. A task costs a round trip to the scheduler and its
# trie holds the directories of its paths again, so a task for every small
# block made many small blocks cost many times what few large ones do.
GROUP_BYTES = 64 << 20


def read_unique_paths(urlpath: Any, *, separator: bytes = b"\n", blocksize: int | str | None = "64MiB",
                      presorted: bool = False, npartitions: int | None = None,
                      **storage_options: Any) -> "UniquePaths":
    """Returns the unique paths of listing files, one path a record, to be
    computed by the workers.

    `urlpath` is a path, a glob or a list of paths, local or any fsspec URL
    (`storage_options` go to its file system). The files are read in blocks
    of about `blocksize` bytes (None: a block a file), each ending at a
    `separator` (one byte, not b"/"), so that no record is cut. Records are
    split as PathTrie.insert_lines splits them. With ``presorted=True`` the
    records must be in normal form and sorted in byte order across the files,
    in the order they are listed (a glob's in name order); a record that
    breaks that promise raises ValueError, naming it, when a result is
    computed; each block is then an output partition. Otherwise the hash split
    makes `npartitions` output partitions (by default one a thread of the
    cluster, fewer for small input, more for large).
    """
    if not isinstance(separator, bytes) or len(separator) != 1 or separator == b"/":
        raise ValueError("separator must be a single byte other than b'/'")
    blocks, sizes = _blocks_of(urlpath, blocksize, storage_options)
    if presorted:
        _no_npartitions(npartitions)
        return UniquePaths(blocks, [[block] for block in blocks], separator, presorted, len(blocks))
    threads = _cluster_threads()
    groups = _grouped(blocks, sizes, threads)
    buckets = _bucket_count(npartitions, len(groups), sum(sizes), threads)
    return UniquePaths(blocks, groups, separator, presorted, buckets)


class UniquePaths:
    """The unique paths of listing files, as read_unique_paths() reads them.

    Nothing is computed until asked: count() gives their number, to_files()
    writes them and gives it too. Each reads the files again; computed
    together (``dask.compute(paths.count(), paths.to_files(..., compute=False))``)
    they share the tries of the blocks only for presorted=False.
    """

    def __init__(self, blocks: list[Block], groups: list[list[Block]], separator: bytes, presorted: bool,
                 buckets: int) -> None:
        self._blocks = blocks
        self._groups = groups  # the blocks of each task of the hash split
        self._separator = separator
        self._presorted = presorted
        self._buckets = buckets
        # The hash split's key, drawn here and handed to every task, so that
        # tasks run again after a lost worker place every path as before.
        self._key = os.urandom(16)
        # The key is fresh, so it names this job's tasks apart from any other's.
        self._token = self._key.hex()

    @property
    def blocks(self) -> int:
        """The number of blocks the files are read in: a task each for the
        range merge; the hash split's tasks take several small ones."""
        return len(self._blocks)

    @property
    def npartitions(self) -> int:
        """The number of output partitions: the files to_files() writes."""
        return self._buckets if self._blocks else 0

    def count(self) -> Any:
        """Returns the number of unique paths, as a Dask Item."""
        if self._presorted:
            layer, summaries = self._range_blocks(listing=False)
            total = f"pathtrie-range-count-{self._token}"
            layer[total] = (_range_total, summaries)
        elif self._whole():
            layer, total = self._whole_layer(_whole_count)
        else:
            layer, finals = self._hash_layer(_hash_count, [() for _ in range(self.npartitions)])
            total = f"pathtrie-hash-count-{self._token}"
            layer[total] = (sum, finals)
        return _item(total, layer)

    def to_files(self, urlpath: Any, *, compute: bool = True, **storage_options: Any) -> Any:
        """Writes the unique paths as files, one an output partition, each path
        followed by the separator, so that the files joined in any order are
        the listing; the workers write them. `urlpath` is a directory, a path
        with one '*' in its file name (replaced by the partition's number) or
        a list of npartitions paths, local or any fsspec URL. A directory, or
        the one that holds the '*' path, must be missing or empty, and the
        listed paths must not exist: FileExistsError otherwise, before any
        work. Returns the number of paths written, or with ``compute=False`` a
        Dask Item of it, which writes when computed."""
        files = _output_files(urlpath, self.npartitions, storage_options)
        # A file written twice, when a lost worker's task runs again, is written whole again.
        written = f"pathtrie-written-{self._token}-{os.urandom(8).hex()}"
        if self._presorted:
            layer, summaries = self._range_blocks(listing=True)
            merged = f"pathtrie-range-merge-{self._token}"
            layer[merged] = (_range_merge, summaries)
            writes = []
            for index, file in enumerate(files):
                drop = (f"pathtrie-range-drop-{self._token}", index)
                layer[drop] = (_range_drop, merged, index)
                writes.append((f"pathtrie-range-write-{self._token}", index))
                layer[writes[-1]] = (_range_write, (f"pathtrie-range-block-{self._token}-listed", index),
                                     drop, file, self._separator)
            layer[written] = (sum, writes)
        elif self._whole():
            layer, write = self._whole_layer(_whole_write, *files)
            layer[written] = (sum, [write])
        elif not files:
            layer = {written: 0}
        else:
            layer, finals = self._hash_layer(_hash_write, [(file,) for file in files])
            layer[written] = (sum, finals)
        total = _item(written, layer)
        return total.compute() if compute else total

    def _whole(self) -> bool:
        """Whether the job is one task into one partition, which needs no merge."""
        return len(self._groups) <= 1 and self._buckets == 1

    def _whole_layer(self, function: Callable[..., int], *arguments: Any) -> tuple[dict[Any, Any], Any]:
        if not self._groups:
            key = f"pathtrie-empty-{self._token}"
            return {key: 0}, key
        key = f"pathtrie-whole-{function.__name__}-{self._token}"
        return {key: (function, self._groups[0], self._separator, *arguments)}, key

    def _range_blocks(self, listing: bool) -> tuple[dict[Any, Any], list[Any]]:
        """The range merge's block tasks, and the keys of their summaries."""
        name = f"pathtrie-range-block-{self._token}-{'listed' if listing else 'counted'}"
        layer: dict[Any, Any] = {}
        summaries = []
        for index, block in enumerate(self._blocks):
            if not listing:  # a summary alone: one task a block, not two
                summaries.append((name, index))
                layer[summaries[-1]] = (_range_block_summary, *block, self._separator)
                continue
            layer[(name, index)] = (_range_block, *block, self._separator)
            summaries.append((f"{name}-summary", index))
            layer[summaries[-1]] = (operator.getitem, (name, index), 0)
        return layer, summaries

    def _hash_layer(self, finish: Callable[..., int],
                    arguments: list[tuple[Any, ...]]) -> tuple[dict[Any, Any], list[Any]]:
        """The hash split's tasks, up to finish(pieces, separator, *arguments[k])
        of each output partition k; returns them and the keys of the finishes."""
        name = f"pathtrie-hash-block-{self._token}"
        layer: dict[Any, Any] = {(name, index): (_hash_blocks, group, self._separator, self._buckets, self._key)
                                 for index, group in enumerate(self._groups)}
        finals = _bucket_tree(layer, [(name, index) for index in range(len(self._groups))],
                              f"pathtrie-hash-{self._token}", _hash_merge_parts, (self._separator,),
                              [(finish, (self._separator, *extra)) for extra in arguments])
        return layer, finals


def _blocks_of(urlpath: Any, blocksize: int | str | None,
               storage_options: dict[str, Any]) -> tuple[list[Block], list[int]]:
    """The blocks of the files of `urlpath`, each of about `blocksize` bytes,
    and the size of each. An empty file has no block."""
    if blocksize is not None:
        blocksize = parse_bytes(blocksize) if isinstance(blocksize, str) else operator.index(blocksize)
        if blocksize < 1:
            raise ValueError("blocksize must be at least 1 byte")
    fs, _, paths = fsspec.core.get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError(f"{urlpath} resolved to no files")
    blocks: list[Block] = []
    sizes: list[int] = []
    for path in paths:
        size = fs.info(path)["size"]
        if size is None:
            raise ValueError(f"the size of {path} is unknown: read it with blocksize=None")
        if size == 0:
            continue
        file = fsspec.core.OpenFile(fs, path)
        if blocksize is None:
            blocks.append((file, 0, None))
            sizes.append(size)
            continue
        count = max(1, size // blocksize)
        offsets = [size * index // count for index in range(count + 1)]
        for start, end in itertools.pairwise(offsets):
            blocks.append((file, start, end - start))
            sizes.append(end - start)
    return blocks, sizes


def _grouped(blocks: list[Block], sizes: list[int], threads: int) -> list[list[Block]]:
    """Consecutive blocks in groups of at most GROUP_BYTES, or of an even
    share of `threads` if that is less; a larger block alone."""
    most = min(GROUP_BYTES, math.ceil(sum(sizes) / threads))
    groups: list[list[Block]] = []
    grouped = 0  # bytes in the last group
    for block, size in zip(blocks, sizes):
        if not groups or grouped + size > most:
            groups.append([])
            grouped = 0
        groups[-1].append(block)
        grouped += size
    return groups


def _no_npartitions(npartitions: int | None) -> None:
    if npartitions is not None:
        raise ValueError("npartitions applies to presorted=False: the range merge keeps the input's partitions")


def _bucket_count(npartitions: int | None, blocks: int, size: int | None, threads: int) -> int:
    """The hash split's number of output partitions: `npartitions`, or the
    default for `blocks` tasks or partitions of `size` bytes in all (None:
    unknown) on `threads` threads."""
    if npartitions is not None:
        count = operator.index(npartitions)
        if not 1 <= count < 1 << 32:
            raise ValueError("npartitions must be at least 1 and below 2**32")
        return count
    if size is not None:
        threads = max(min(threads, math.ceil(size / MIN_BUCKET_BYTES)), math.ceil(size / MAX_BUCKET_BYTES))
    return max(1, min(threads, blocks, MAX_BUCKETS))


def _cluster_threads() -> int:
    """The threads of the distributed cluster of the default client if there
    is one, else of this machine, as the local schedulers use."""
    distributed = sys.modules.get("distributed")
    if distributed is not None:
        try:
            client = distributed.default_client()
        except ValueError:  # no client
            pass
        else:
            threads: int = sum(client.nthreads().values())
            return max(1, threads)
    return os.process_cpu_count() or 1


def _item(key: Any, layer: dict[Any, Any]) -> Any:
    """A Dask Item of the value of `key` in a graph of `layer`."""
    import dask.bag  # type: ignore[import-not-found, unused-ignore]

    name = key if isinstance(key, str) else key[0]
    graph = HighLevelGraph.from_collections(name, layer)
    return dask.bag.Item.from_delayed(Delayed(key, graph))


def _output_files(urlpath: Any, count: int, storage_options: dict[str, Any]) -> list[Any]:
    """The files that to_files() writes for `count` partitions, with the
    directory that holds them made; refuses a place that holds files already."""
    if isinstance(urlpath, (list, tuple)):
        # One path a partition, exactly: a partition without a path would go
        # unwritten while the count said it was.
        if len(urlpath) != count:
            raise ValueError(f"to_files() needs {count} paths, one a partition, not {len(urlpath)}")
        files = fsspec.core.open_files(list(urlpath), mode="wb", **storage_options) if count else []
        for file in files:
            if file.fs.exists(file.path):
                raise FileExistsError(errno.EEXIST, "to_files() writes over no file", file.path)
        return files
    fs, path = fsspec.core.url_to_fs(os.fspath(urlpath) if isinstance(urlpath, os.PathLike) else urlpath,
                                     **storage_options)
    directory, _, name = path.rstrip("/").rpartition("/") if "*" in path else (path, "", "")
    if "*" in directory or name.count("*") > 1:
        raise ValueError("to_files() takes one '*', in the file's name")
    # Files an earlier run left would be read as part of this listing:
    # the directory holds this run's files only.
    if fs.exists(directory):
        if not fs.isdir(directory):
            raise NotADirectoryError(errno.ENOTDIR, "to_files() writes into a directory", directory)
        if fs.ls(directory):
            raise FileExistsError(errno.EEXIST, "to_files() writes only into a missing or empty directory",
                                  directory)
    # Made here, before any task: a place that may not be written is one
    # PermissionError naming it, not a part file missing in a worker, and a
    # job without paths still leaves its (empty) directory.
    fs.makedirs(directory, exist_ok=True)
    return fsspec.core.open_files(urlpath, mode="wb", num=count, **storage_options) if count else []


def _bucket_tree(layer: dict[Any, Any], sources: list[Any], name: str, merge: Callable[..., Any],
                 merge_arguments: tuple[Any, ...],
                 finishes: list[tuple[Callable[..., Any], tuple[Any, ...]]]) -> list[Any]:
    """Adds to `layer` the tasks that take bucket k of every source (each a
    list of one piece a bucket) to finish(pieces, *arguments) of finishes[k],
    merging them with merge(pieces, *merge_arguments) in a tree of at most
    MERGE_FAN_IN pieces a task; returns the keys of the finishes in order."""
    finals = []
    for bucket, (finish, arguments) in enumerate(finishes):
        keys: list[tuple[Any, ...]] = []
        for index, source in enumerate(sources):
            keys.append((f"{name}-piece", index, bucket))
            layer[keys[-1]] = (operator.getitem, source, bucket)
        level = 0
        while len(keys) > MERGE_FAN_IN:
            groups = [keys[start:start + MERGE_FAN_IN] for start in range(0, len(keys), MERGE_FAN_IN)]
            keys = [(f"{name}-merge", level, index, bucket) for index in range(len(groups))]
            layer.update({key: (merge, group, *merge_arguments) for key, group in zip(keys, groups)})
            level += 1
        finals.append((f"{name}-final", bucket))
        layer[finals[-1]] = (finish, keys, *arguments)
    return finals


def unique_paths(bag: Any, *, presorted: bool = False, npartitions: int | None = None) -> Any:
    """Returns a Bag of every distinct path that the paths of `bag` imply, each
    in exactly one partition.

    `bag` holds str or bytes (or bytearray) paths; the result holds str if every
    one is a str, bytes otherwise. With ``presorted=True`` the paths must come
    sorted in UTF-8 byte order across the partitions and in normal form; a key
    that breaks that promise raises ValueError when the result is computed,
    and the result has the input's partitions. Otherwise it has `npartitions`
    (by default one a thread of the cluster, at most the input's).
    """
    import dask.bag  # type: ignore[import-not-found, unused-ignore]

    if presorted:
        _no_npartitions(npartitions)
        return dask.bag.from_delayed(_range_merged(bag, listing=True))
    return _hash_merged(bag, True, npartitions)


def count_unique_paths(bag: Any, *, presorted: bool = False, npartitions: int | None = None) -> Any:
    """Returns the number of distinct paths that the paths of `bag` imply, as
    a Dask Item, without gathering the paths; `presorted` and `npartitions`
    as for unique_paths."""
    import dask.bag  # type: ignore[import-not-found, unused-ignore]

    if presorted:
        _no_npartitions(npartitions)
        return dask.bag.Item.from_delayed(_range_merged(bag, listing=False))
    counts = _hash_merged(bag, False, npartitions)
    return counts.reduction(sum, sum, split_every=MERGE_FAN_IN)


def unique_paths_series(series: Any, *, presorted: bool = False, npartitions: int | None = None) -> Any:
    """Returns a Dask Series of every distinct path that the paths of a Dask
    Series of str or bytes imply, each in exactly one partition, with the
    input's name and dtype; `presorted` and `npartitions` as for unique_paths.
    A missing value is not a path: drop it first (``series.dropna()``)."""
    # Made from a Series, so dask.dataframe is loaded already; importing it
    # here leaves the Bag functions usable without pandas.
    import dask.dataframe  # type: ignore[import-not-found, unused-ignore]

    merged = unique_paths(series.to_bag(), presorted=presorted, npartitions=npartitions).to_delayed()
    as_series = delayed(_as_series, pure=True)
    meta = series._meta
    return dask.dataframe.from_delayed([as_series(part, meta) for part in merged], meta=meta,
                                       verify_meta=False)


def _per_partition(bag: Any, function: Callable[..., Any], *arguments: object) -> Any:
    """function(partition, *arguments) of every partition, as a Bag.

    As a step of the Bag, it is fused into the task that makes the partition,
    which so never moves between workers: distributed moves a list one
    element at a time (dask/distributed#6368)."""
    return bag.map_partitions(function, *arguments)


def _as_series(paths: list[str] | list[bytes], meta: Any) -> Any:
    return type(meta)(paths, name=meta.name, dtype=meta.dtype)


# Every byte but '/' may occur in a name, so a listing travels joined with a
# byte that none of its names holds, found in this order.
_SEPARATORS = [bytes([byte])
               for byte in b"\n\0" + bytes(b for b in range(1, 256) if b not in b"\n/")]


def _joined_buckets(join: Callable[[bytes], list[bytes]], total: int) -> tuple[bytes | None, list[Any]]:
    """Buckets of paths, `total` in all, joined with a byte that no name
    holds, and that byte: (separator, buffers), where join(separator) gives
    the buffers, each path followed by the separator; (None, a list of bytes
    a bucket) when every byte but '/' occurs in a name."""
    buffers = join(b"\n")
    if sum(buffer.count(b"\n") for buffer in buffers) == total:
        return b"\n", buffers
    for separator in _SEPARATORS[1:]:
        if not any(separator in buffer for buffer in buffers):
            return separator, join(separator)
    # Joined with b"\0" and with b"\1", a listing differs exactly where a path ends.
    return None, [_ends_split(zeros, ones) for zeros, ones in zip(join(b"\0"), join(b"\1"))]


def _ends_split(zeros: bytes, ones: bytes) -> list[bytes]:
    ends = (int.from_bytes(zeros) ^ int.from_bytes(ones)).to_bytes(len(zeros))
    paths, start = [], 0
    for length in map(len, ends.split(b"\1")[:-1]):
        paths.append(zeros[start:start + length])
        start += length + 1
    return paths


def _joined(trie: PathTrie) -> Joined:
    """The trie's unique paths, each followed by a byte that no name holds, and
    that byte: (separator, buffer); (None, list of bytes) when every byte but
    '/' occurs in a name."""
    separator, [data] = _joined_buckets(lambda separator: [trie.join_unique_paths(separator)],
                                        trie.count_unique_paths())
    return separator, data  # type: ignore[return-value]


def _split(separator: bytes | None, data: Any) -> list[bytes]:
    """The paths of what _joined or _packed made, as a list of bytes."""
    paths: list[bytes] = data if separator is None else data.split(separator)[:-1]
    return paths


def _packed(paths: Iterable[bytes]) -> Joined:
    """Paths in the form _joined gives."""
    paths = list(paths)
    separator, [data] = _joined_buckets(lambda separator: [b"".join(path + separator for path in paths)],
                                        len(paths))
    return separator, data  # type: ignore[return-value]


def _listed(paths: Iterable[Path]) -> tuple[list[Path], bool]:
    """A partition's paths as a list, and whether each is a str."""
    paths = paths if isinstance(paths, list) else list(paths)
    return paths, all(map(isinstance, paths, itertools.repeat(str)))


def _output(paths: Iterable[bytes], is_str: bool) -> list[str] | list[bytes]:
    return [path.decode() for path in paths] if is_str else list(paths)


# The hash split.

# A bucket of a Bag's partition: whether every input path was a str, and the
# bucket's paths as _joined gives them.
Piece = tuple[bool, bytes | None, Any]


def _hash_merged(bag: Any, listing: bool, npartitions: int | None) -> Any:
    """A Bag of the output partitions: of their paths if `listing`, else of
    their numbers, one a partition."""
    import dask.bag  # type: ignore[import-not-found, unused-ignore]

    count = _bucket_count(npartitions, bag.npartitions, None, _cluster_threads())
    key = os.urandom(16)  # see UniquePaths._key
    buckets = _per_partition(bag, _hash_split, count, key)
    name = f"pathtrie-unique-{dask.base.tokenize(buckets, listing)}"
    layer: dict[Any, Any] = {}
    finals = _bucket_tree(layer, buckets.__dask_keys__(), name, _pieces_merged, (),
                          [(_pieces_listed if listing else _pieces_counted, ()) for _ in range(count)])
    layer.update({(name, index): final for index, final in enumerate(finals)})
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[buckets])
    return dask.bag.Bag(graph, name, count)


def _hash_split(paths: Iterable[Path], count: int, key: bytes) -> list[Piece]:
    """A partition's unique paths in `count` buckets by the keyed hash."""
    paths, is_str = _listed(paths)
    trie = PathTrie()
    trie.insert_many(paths)
    separator, buckets = _joined_buckets(lambda separator: trie.join_unique_paths_by_hash(count, separator, key=key),
                                         trie.count_unique_paths())
    return [(is_str, separator, bucket) for bucket in buckets]


def _pieces_union(pieces: list[Piece]) -> tuple[set[bytes], bool]:
    # The buckets hold whole listed paths, so a set of them is exact where a
    # trie would add their parents, which belong to other buckets.
    unique: set[bytes] = set()
    for _, separator, data in pieces:
        unique.update(_split(separator, data))
    return unique, all(is_str for is_str, _, _ in pieces)


def _pieces_merged(pieces: list[Piece]) -> Piece:
    unique, is_str = _pieces_union(pieces)
    return (is_str, *_packed(unique))


def _pieces_listed(pieces: list[Piece]) -> list[str] | list[bytes]:
    return _output(*_pieces_union(pieces))


def _pieces_counted(pieces: list[Piece]) -> list[int]:
    return [len(_pieces_union(pieces)[0])]


# Blocks of listing files. Each task reads its block itself, so that the
# block is let go once its records are in the trie, before the buckets are made.

def _read_block(file: Any, offset: int, length: int | None, separator: bytes) -> bytes:
    """The records of the block: from the first that starts in it to the end
    of the last that starts in it."""
    # A copy: the same OpenFile may serve the tasks of a file's other blocks at once.
    with copy.copy(file) as stream:
        if length is None:
            return stream.read()  # type: ignore[no-any-return]
        return fsspec.utils.read_block(stream, offset, length, separator)  # type: ignore[no-any-return]


def _blocks_trie(blocks: list[Block], separator: bytes) -> PathTrie:
    """A trie of the records of the blocks, read one at a time."""
    trie = PathTrie()
    for block in blocks:
        trie.insert_lines(_read_block(*block, separator), separator)
    return trie


def _whole_count(blocks: list[Block], separator: bytes) -> int:
    count: int = _blocks_trie(blocks, separator).count_unique_paths()
    return count


def _whole_write(blocks: list[Block], separator: bytes, out: Any) -> int:
    trie = _blocks_trie(blocks, separator)
    with out as stream:
        stream.write(trie.join_unique_paths(separator))
    count: int = trie.count_unique_paths()
    return count


def _hash_blocks(blocks: list[Block], separator: bytes, buckets: int, key: bytes) -> list[bytes]:
    """The unique paths of blocks in buckets by the keyed hash, each joined in
    byte order, so that bucket k of every task merges in one pass."""
    trie = _blocks_trie(blocks, separator)
    joined: list[bytes] = trie.join_unique_paths_by_hash(buckets, separator, sort=True, key=key)
    return joined


def _hash_merge_parts(parts: list[bytes], separator: bytes) -> bytes:
    """Pieces of one bucket, merged: each of their paths once, in byte order.
    A bucket holds whole listed paths, so merging them is exact where a trie
    would add their parents, which belong to other buckets."""
    merged: bytes = PathTrie.merge_sorted_listings(parts, separator)
    return merged


def _hash_count(parts: list[bytes], separator: bytes) -> int:
    # Counted as merged, without making the merged listing.
    count: int = PathTrie.count_merged_listings(parts, separator)
    return count


def _hash_write(parts: list[bytes], separator: bytes, file: Any) -> int:
    data = _hash_merge_parts(parts, separator)
    with file as stream:
        stream.write(data)
    return data.count(separator)


# The range merge.
#
# A key in normal form is spelled as the trie lists it: not empty, no empty
# piece (no '//', no trailing '/', except for the key '/' itself) and no '.'
# piece. Every path that such a key implies is then a byte prefix of the key.
# With the keys sorted in byte order across the partitions, a path that
# partitions i < j both imply is a byte prefix of a key of each, so of every key
# between them (the strings with a given prefix form one interval of the
# order), among them the last key of i and the first key of j. Each partition
# therefore sends its edges: the lengths of the prefixes of its first and of
# its last key that are paths of the partition (PathTrie.insert_sorted finds
# them as it checks the promise). A path of partition j is also one of an
# earlier partition exactly when it is in j's first edge and among the
# prefixes of the last key before j that earlier partitions imply, which the
# merge carries from partition to partition. An edge holds one number a
# component (and a few more), so a long key costs what it takes to store.

class _Range(NamedTuple):
    """What a partition tells the range merge; keys as UTF-8 bytes."""
    unique: int  # the number of unique paths of the partition
    is_str: bool
    first: bytes | None
    last: bytes | None
    first_edge: frozenset[int]
    last_edge: frozenset[int]
    problem: str | None


def _range_merged(bag: Any, listing: bool) -> Any:
    """Delayed output partitions (if `listing`) or the delayed total."""
    pieces = _per_partition(bag, _range_split, listing).to_delayed()
    # Each partition gets its own drop alone: the whole list of drops sent to
    # every partition would grow with the square of their number.
    merged = delayed(_range_merge, pure=True)([piece[0] for piece in pieces])
    if not listing:
        return merged[0]
    drop, trim = delayed(_range_drop, pure=True), delayed(_range_output, pure=True)
    return [trim(piece, drop(merged, index)) for index, piece in enumerate(pieces)]


def _range_split(paths: Iterable[Path], listing: bool) -> tuple[_Range, Joined | None]:
    """A partition's _Range, and its listing in the form _joined gives if `listing`."""
    paths, is_str = _listed(paths)
    trie = PathTrie()
    summary = _summary(trie, trie.insert_sorted(paths), is_str)
    return summary, _joined(trie) if listing else None


def _range_trie(file: Any, offset: int, length: int | None, separator: bytes) -> tuple[PathTrie, _Range]:
    trie = PathTrie()
    found = trie.insert_sorted_lines(_read_block(file, offset, length, separator), separator)
    return trie, _summary(trie, found, False)


def _range_block_summary(file: Any, offset: int, length: int | None, separator: bytes) -> _Range:
    return _range_trie(file, offset, length, separator)[1]


def _range_block(file: Any, offset: int, length: int | None, separator: bytes) -> tuple[_Range, bytes]:
    """A block's _Range, and its listing without its first edge, which
    _range_write adds as far as no earlier partition has it."""
    trie, summary = _range_trie(file, offset, length, separator)
    rest: bytes = trie.join_unique_paths_except_prefixes(summary.first or b"", separator)
    return summary, rest


def _summary(trie: PathTrie, found: Any, is_str: bool) -> _Range:
    """The _Range of a trie filled by insert_sorted or insert_sorted_lines, from what it returned."""
    _, first, last, first_edge, last_edge, problem = found
    broken = None
    if problem is not None:
        kind, key = problem
        broken = (_unsorted(key, is_str, last, is_str) if kind == "unsorted" else
                  f"presorted=True, but {_shown(key, is_str)} is not in normal form "
                  "(no empty piece, no '.' piece, no trailing '/')")
    return _Range(trie.count_unique_paths(), is_str, first, last, frozenset(first_edge),
                  frozenset(last_edge), broken)


def _range_merge(summaries: list[_Range]) -> tuple[int, list[frozenset[int]], bool]:
    """The total, the prefixes of each partition's first key that it must
    leave to an earlier one (as lengths), and whether every path was a str;
    raises ValueError for the first key, in the partitions' order, that breaks
    the promise of presorted=True."""
    previous: _Range | None = None  # the last partition with keys
    seen: set[int] = set()  # the prefixes of previous.last that partitions up to it imply
    total = 0
    drops: list[frozenset[int]] = []
    for summary in summaries:
        if summary.first is not None and previous is not None and previous.last is not None \
                and summary.first < previous.last:
            raise ValueError(_unsorted(summary.first, summary.is_str, previous.last, previous.is_str))
        if summary.problem is not None:
            raise ValueError(summary.problem)
        drop: frozenset[int] = frozenset()
        if summary.first is not None and summary.last is not None:
            if previous is not None and previous.last is not None:
                shared = _shared_length(summary.first, previous.last)
                drop = frozenset(end for end in summary.first_edge if end <= shared and end in seen)
                kept = _shared_length(previous.last, summary.last)
                seen = {end for end in seen if end <= kept}
            seen |= summary.last_edge
            previous = summary
        drops.append(drop)
        total += summary.unique - len(drop)
    return total, drops, all(summary.is_str for summary in summaries)


def _range_total(summaries: list[_Range]) -> int:
    return _range_merge(summaries)[0]


def _range_drop(merged: tuple[int, list[frozenset[int]], bool], index: int) -> tuple[frozenset[int], bool]:
    """What partition `index` leaves to an earlier one, and whether every path was a str."""
    return merged[1][index], merged[2]


def _range_output(piece: tuple[_Range, Joined], drop: tuple[frozenset[int], bool]) -> list[str] | list[bytes]:
    summary, joined = piece
    lengths, is_str = drop
    paths = _split(*joined)
    if lengths and summary.first is not None:
        dropped = {summary.first[:end] for end in lengths}
        paths = [path for path in paths if path not in dropped]
    return _output(paths, is_str)


def _range_write(piece: tuple[_Range, bytes], drop: tuple[frozenset[int], bool], file: Any,
                 separator: bytes) -> int:
    summary, rest = piece
    lengths = drop[0]
    first = summary.first or b""
    kept = b"".join(first[:end] + separator for end in sorted(summary.first_edge - lengths))
    with file as stream:
        stream.write(rest)
        stream.write(kept)
    return summary.unique - len(lengths)


def _shared_length(one: bytes, other: bytes) -> int:
    """The length of the longest common prefix of two keys, by halving: each
    step compares at most half of the bytes still in doubt, so the whole takes
    time in proportion to the keys' length."""
    low, high = 0, min(len(one), len(other))
    while low < high:  # one[:low] == other[:low]
        middle = (low + high + 1) // 2
        if one[low:middle] == other[low:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def _unsorted(key: bytes, key_is_str: bool, before: bytes | None, before_is_str: bool) -> str:
    return (f"presorted=True, but {_shown(key, key_is_str)} sorts before "
            f"{_shown(before or b'', before_is_str)}, which comes earlier (UTF-8 byte order)")


def _shown(key: bytes, is_str: bool) -> str:
    return repr(key.decode() if is_str else key)
