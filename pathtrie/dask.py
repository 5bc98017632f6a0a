"""Unique paths of listings too big for one process, on Dask.

The unique paths of a union are the union of each part's unique paths, so every
partition runs a PathTrie of its own, in its task (a trie cannot be pickled),
and only small results or joined buffers leave a task. Two entry points:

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
- the hash split, for any input: each partition buckets its unique paths by a
  CRC-32 of the whole path, and bucket k of every partition makes output
  partition k, so no two output partitions share a path.

The Bag functions' output holds str when every input path is a str, bytes
otherwise. The README's section "Scaling out" has the reasoning; it works with
any Dask scheduler, a distributed cluster among them.
"""

try:
    # Dask ships no types that a strict check of this package could rely on.
    import dask.bag  # type: ignore[import-not-found, unused-ignore]
    import dask.bytes  # type: ignore[import-not-found, unused-ignore]
    import fsspec.core  # type: ignore[import-not-found, unused-ignore]
    from dask.delayed import delayed  # type: ignore[import-not-found, unused-ignore]
except ImportError as error:
    # The package that is missing: dask itself, or one that its bags need.
    missing = (error.name or "dask").partition(".")[0]
    raise ImportError(f"pathtrie.dask needs the 'dask' package, with its bags: {error}",
                      name=missing) from error

import itertools
import zlib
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


def read_unique_paths(urlpath: Any, *, separator: bytes = b"\n", blocksize: int | str = "64MiB",
                      presorted: bool = False, **storage_options: Any) -> "UniquePaths":
    """Returns the unique paths of listing files, one path a record, to be
    computed by the workers.

    `urlpath` is what dask.bytes.read_bytes takes: a path, a glob or a list of
    paths, local or any fsspec URL (`storage_options` go to its file system).
    The files are read in blocks of about `blocksize` bytes, each ending at a
    `separator` (one byte, not b"/"), so that no record is cut; each block is a
    partition. Records are split as PathTrie.insert_lines splits them. With
    ``presorted=True`` the records must be in normal form and sorted in byte
    order across the files, in the order they are listed (a glob's in name
    order); a record that breaks that promise raises ValueError, naming it,
    when a result is computed.
    """
    if not isinstance(separator, bytes) or len(separator) != 1 or separator == b"/":
        raise ValueError("separator must be a single byte other than b'/'")
    _, files = dask.bytes.read_bytes(urlpath, delimiter=separator, blocksize=blocksize,
                                     sample=False, **storage_options)
    return UniquePaths([block for blocks in files for block in blocks], separator, presorted)


class UniquePaths:
    """The unique paths of listing files, as read_unique_paths() reads them.

    Nothing is computed until asked: count() gives their number, to_files()
    writes them and gives it too. Each reads the files again; computed
    together (``dask.compute(paths.count(), paths.to_files(..., compute=False))``)
    they share the tries of the blocks only for presorted=False.
    """

    def __init__(self, blocks: list[Any], separator: bytes, presorted: bool) -> None:
        self._blocks = dask.bag.from_delayed(blocks)
        self._separator = separator
        self._presorted = presorted

    @property
    def npartitions(self) -> int:
        """The number of partitions: the blocks read, and the files to_files() writes."""
        count: int = self._blocks.npartitions
        return count

    def count(self) -> Any:
        """Returns the number of unique paths, as a Dask Item."""
        if self._presorted:
            pieces = _per_partition(self._blocks, _range_block, self._separator, False)
            total = delayed(_range_merge, pure=True)([piece[0] for piece in pieces])[0]
        elif self.npartitions == 1:
            total = _per_partition(self._blocks, _whole_count, self._separator)[0]
        else:
            counts = delayed(_hash_count, pure=True)
            total = delayed(sum, pure=True)([counts(parts, self._separator) for parts in self._buckets()])
        return dask.bag.Item.from_delayed(total)

    def to_files(self, urlpath: Any, *, compute: bool = True, **storage_options: Any) -> Any:
        """Writes the unique paths as files, one a partition, each path followed
        by the separator, so that the files joined in any order are the
        listing; the workers write them. `urlpath` is a directory, a path with
        one '*' (replaced by the partition's number) or a list of paths, local
        or any fsspec URL. Returns the number of paths written, or with
        ``compute=False`` a Dask Item of it, which writes when computed."""
        # fsspec cannot name no files; with no partition there is nothing to write.
        files = (fsspec.core.open_files(urlpath, mode="wb", num=self.npartitions, **storage_options)
                 if self.npartitions else [])
        # A file written twice, when a lost worker's task runs again, is written whole again.
        if self._presorted:
            pieces = _per_partition(self._blocks, _range_block, self._separator, True)
            merged = delayed(_range_merge, pure=True)([piece[0] for piece in pieces])
            write = delayed(_range_write, pure=False)
            written = [write(piece, merged, index, file, self._separator)
                       for index, (piece, file) in enumerate(zip(pieces, files))]
        elif self.npartitions == 1:
            written = _per_partition(self._blocks, _whole_write, self._separator, files[0])
        else:
            write = delayed(_hash_write, pure=False)
            written = [write(parts, self._separator, file) for parts, file in zip(self._buckets(), files)]
        total = dask.bag.Item.from_delayed(delayed(sum, pure=True)(written))
        return total.compute() if compute else total

    def _buckets(self) -> list[list[Any]]:
        """For each output partition k, the delayed bucket k of every block."""
        count = self.npartitions
        buckets = _per_partition(self._blocks, _hash_block, self._separator, count)
        return [[bucket[index] for bucket in buckets] for index in range(count)]


def unique_paths(bag: Any, *, presorted: bool = False) -> Any:
    """Returns a Bag of every distinct path that the paths of `bag` imply, each
    in exactly one partition.

    `bag` holds str or bytes (or bytearray) paths; the result holds str if every
    one is a str, bytes otherwise. With ``presorted=True`` the paths must come
    sorted in UTF-8 byte order across the partitions and in normal form; a key
    that breaks that promise raises ValueError when the result is computed.
    """
    merged = _range_merged if presorted else _hash_merged
    return dask.bag.from_delayed(merged(bag, listing=True))


def count_unique_paths(bag: Any, *, presorted: bool = False) -> Any:
    """Returns the number of distinct paths that the paths of `bag` imply, as
    a Dask Item, without gathering the paths; `presorted` as for unique_paths."""
    if presorted:
        total = _range_merged(bag, listing=False)
    else:
        total = delayed(sum, pure=True)(_hash_merged(bag, listing=False))
    return dask.bag.Item.from_delayed(total)


def unique_paths_series(series: Any, *, presorted: bool = False) -> Any:
    """Returns a Dask Series of every distinct path that the paths of a Dask
    Series of str or bytes imply, each in exactly one partition, with the
    input's name and dtype; `presorted` as for unique_paths. A missing value
    is not a path: drop it first (``series.dropna()``)."""
    # Made from a Series, so dask.dataframe is loaded already; importing it
    # here leaves the Bag functions usable without pandas.
    import dask.dataframe  # type: ignore[import-not-found, unused-ignore]

    merged = (_range_merged if presorted else _hash_merged)(series.to_bag(), listing=True)
    as_series = delayed(_as_series, pure=True)
    meta = series._meta
    return dask.dataframe.from_delayed([as_series(part, meta) for part in merged], meta=meta,
                                       verify_meta=False)


def _per_partition(bag: Any, function: Callable[..., Any], *arguments: object) -> Any:
    """function(partition, *arguments) of every partition, delayed.

    As a step of the Bag, it is fused into the task that makes the partition
    (that reads a block, for read_unique_paths), which so never moves between
    workers: distributed moves a list one element at a time
    (dask/distributed#6368)."""
    return bag.map_partitions(function, *arguments).to_delayed()


def _as_series(paths: list[str] | list[bytes], meta: Any) -> Any:
    return type(meta)(paths, name=meta.name, dtype=meta.dtype)


# Every byte but '/' may occur in a name, so a listing travels joined with a
# byte that none of its names holds, found in this order.
_SEPARATORS = [bytes([byte])
               for byte in b"\n\0" + bytes(b for b in range(1, 256) if b not in b"\n/")]


def _joined(trie: PathTrie) -> Joined:
    """The trie's unique paths, each followed by a byte that no name holds, and
    that byte: (separator, buffer); (None, list of bytes) when every byte but
    '/' occurs in a name."""
    buffer = trie.join_unique_paths(b"\n")
    if buffer.count(b"\n") == trie.count_unique_paths():
        return b"\n", buffer
    for separator in _SEPARATORS[1:]:
        if separator not in buffer:
            return separator, trie.join_unique_paths(separator)
    # Joined with b"\0" and with b"\1", the listing differs exactly where a path ends.
    zeros, ones = trie.join_unique_paths(b"\0"), trie.join_unique_paths(b"\1")
    ends = (int.from_bytes(zeros) ^ int.from_bytes(ones)).to_bytes(len(zeros))
    paths, start = [], 0
    for length in map(len, ends.split(b"\1")[:-1]):
        paths.append(zeros[start:start + length])
        start += length + 1
    return None, paths


def _split(separator: bytes | None, data: Any) -> list[bytes]:
    """The paths of what _joined or _packed made, as a list of bytes."""
    paths: list[bytes] = data if separator is None else data.split(separator)[:-1]
    return paths


def _packed(paths: list[bytes], separator: bytes | None) -> Joined:
    """A list of paths in the form _joined gives, joined with `separator`."""
    if separator is None:
        return None, paths
    return separator, separator.join(paths) + separator if paths else b""


def _listed(paths: Iterable[Path]) -> tuple[list[Path], bool]:
    """A partition's paths as a list, and whether each is a str."""
    paths = paths if isinstance(paths, list) else list(paths)
    return paths, all(map(isinstance, paths, itertools.repeat(str)))


def _output(paths: Iterable[bytes], is_str: bool) -> list[str] | list[bytes]:
    return [path.decode() for path in paths] if is_str else list(paths)


# The hash split.

def _hash_merged(bag: Any, listing: bool) -> list[Any]:
    """One delayed output partition per input partition: its paths if
    `listing`, else their number."""
    count = bag.npartitions
    buckets = _per_partition(bag, _hash_split, count)
    merge = delayed(_hash_merge, pure=True)
    return [merge([bucket[index] for bucket in buckets], listing) for index in range(count)]


def _hash_split(paths: Iterable[Path], count: int) -> list[tuple[bool, bytes | None, Any]]:
    """A partition's unique paths in `count` buckets by a CRC-32 of the whole
    path, each bucket as (is_str, separator, data); the CRC is the same on
    every machine, unlike hash()."""
    paths, is_str = _listed(paths)
    trie = PathTrie()
    trie.insert_many(paths)
    separator, data = _joined(trie)
    del trie  # its memory, before the buckets take theirs
    buckets: list[list[bytes]] = [[] for _ in range(count)]
    append = [bucket.append for bucket in buckets]
    crc32 = zlib.crc32
    for path in _split(separator, data):
        append[crc32(path) % count](path)
    return [(is_str, *_packed(bucket, separator)) for bucket in buckets]


def _hash_merge(buckets: list[tuple[bool, bytes | None, Any]], listing: bool) -> int | list[str] | list[bytes]:
    # The buckets hold whole listed paths, so a set of them is exact where a
    # trie would add their parents, which belong to other buckets.
    unique: set[bytes] = set()
    for _, separator, data in buckets:
        unique.update(_split(separator, data))
    if not listing:
        return len(unique)
    return _output(unique, all(is_str for is_str, _, _ in buckets))


# One block has nothing to merge: its trie's listing is the whole.

def _whole_count(block: bytes, separator: bytes) -> int:
    trie = PathTrie()
    trie.insert_lines(block, separator)
    count: int = trie.count_unique_paths()
    return count


def _whole_write(block: bytes, separator: bytes, file: Any) -> int:
    trie = PathTrie()
    trie.insert_lines(block, separator)
    with file as stream:
        stream.write(trie.join_unique_paths(separator))
    count: int = trie.count_unique_paths()
    return count


def _hash_block(block: bytes, separator: bytes, count: int) -> list[bytes]:
    """A block's unique paths in `count` buckets by CRC-32, each joined in
    byte order, so that bucket k of every block merges in one pass."""
    trie = PathTrie()
    trie.insert_lines(block, separator)
    return trie.join_unique_paths_by_hash(count, separator, sort=True)


def _hash_merge_parts(parts: list[bytes], separator: bytes) -> bytes:
    """Bucket k of every block, merged: each of its paths once, in byte order.
    A bucket holds whole listed paths, so merging them is exact where a trie
    would add their parents, which belong to other buckets."""
    merged: bytes = PathTrie.merge_sorted_listings(parts, separator)
    return merged


def _hash_count(parts: list[bytes], separator: bytes) -> int:
    # Records were split at the separator, so no path holds it.
    count: int = _hash_merge_parts(parts, separator).count(separator)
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
    pieces = _per_partition(bag, _range_split, listing)
    merged = delayed(_range_merge, pure=True)([piece[0] for piece in pieces])
    if not listing:
        return merged[0]
    trim = delayed(_range_output, pure=True)
    return [trim(piece, merged, index) for index, piece in enumerate(pieces)]


def _range_split(paths: Iterable[Path], listing: bool) -> tuple[_Range, Joined | None]:
    """A partition's _Range, and its listing in the form _joined gives if `listing`."""
    paths, is_str = _listed(paths)
    trie = PathTrie()
    summary = _summary(trie, trie.insert_sorted(paths), is_str)
    return summary, _joined(trie) if listing else None


def _range_block(block: bytes, separator: bytes, listing: bool) -> tuple[_Range, bytes | None]:
    """A block's _Range, and if `listing` its listing without its first edge,
    which _range_write adds as far as no earlier partition has it."""
    trie = PathTrie()
    summary = _summary(trie, trie.insert_sorted_lines(block, separator), False)
    rest = trie.join_unique_paths_except_prefixes(summary.first or b"", separator) if listing else None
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


def _range_output(piece: tuple[_Range, Joined], merged: tuple[int, list[frozenset[int]], bool],
                  index: int) -> list[str] | list[bytes]:
    summary, joined = piece
    _, drops, is_str = merged
    paths = _split(*joined)
    if drops[index] and summary.first is not None:
        drop = {summary.first[:end] for end in drops[index]}
        paths = [path for path in paths if path not in drop]
    return _output(paths, is_str)


def _range_write(piece: tuple[_Range, bytes], merged: tuple[int, list[frozenset[int]], bool],
                 index: int, file: Any, separator: bytes) -> int:
    summary, rest = piece
    drop = merged[1][index]
    first = summary.first or b""
    kept = b"".join(first[:end] + separator for end in sorted(summary.first_edge - drop))
    with file as stream:
        stream.write(rest)
        stream.write(kept)
    return summary.unique - len(drop)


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
