"""Unique paths of listings too big for one process, on Dask.

The unique paths of a union are the union of each part's unique paths, so every
partition of a Bag runs a PathTrie of its own, in its task (a trie cannot be
pickled), and only small results or one joined buffer per destination leave a
task. Two merges put the parts together:

- the range merge, for input sorted in UTF-8 byte order and in normal form
  (``presorted=True``): each partition sends its count and the few of its paths
  that are byte prefixes of its first or its last key, from which the total and
  the partitions' overlaps follow exactly;
- the hash split, for any input: each partition buckets its unique paths by a
  CRC-32 of the whole path, and bucket k of every partition makes output
  partition k, so no two output partitions share a path.

The output holds str when every input path is a str, bytes otherwise. The
README's section "Scaling out" has the reasoning; it works with any Dask
scheduler, a distributed cluster among them.
"""

try:
    # Dask ships no types that a strict check of this package could rely on.
    import dask.bag  # type: ignore[import-not-found, unused-ignore]
    from dask.delayed import delayed  # type: ignore[import-not-found, unused-ignore]
except ImportError as error:
    # The package that is missing: dask itself, or one that its bags need.
    missing = (error.name or "dask").partition(".")[0]
    raise ImportError(f"pathtrie.dask needs the 'dask' package, with its bags: {error}",
                      name=missing) from error

import bisect
import itertools
import operator
import zlib
from collections.abc import Callable, Iterable, Sequence
from typing import Any, NamedTuple

from _pathtrie import PathTrie

__all__ = ["count_unique_paths", "unique_paths", "unique_paths_series"]


# The path types of the input; the output holds str or bytes.
Path = str | bytes | bytearray
# A listing travelling between tasks: (separator, joined paths), or (None, a
# list of the paths) when no byte can separate them.
Joined = tuple[bytes, bytes] | tuple[None, list[bytes]]
# Keys, and the pieces they are compared with, are all str or all bytes.
Keys = Sequence[Any]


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


def _per_partition(bag: Any, function: Callable[..., Any], argument: object) -> Any:
    """function(partition, argument) of every partition, delayed.

    As a step of the Bag, it is fused into the task that makes the partition,
    which so never moves between workers: distributed moves a list one
    element at a time (dask/distributed#6368)."""
    return bag.map_partitions(function, argument).to_delayed()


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


def _filled(paths: Iterable[Path]) -> tuple[PathTrie, list[Path], bool]:
    """A PathTrie of a partition's paths, the paths as a list, and whether each is a str."""
    paths = paths if isinstance(paths, list) else list(paths)
    trie = PathTrie()
    trie.insert_many(paths)
    return trie, paths, all(map(isinstance, paths, itertools.repeat(str)))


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
    trie, paths, is_str = _filled(paths)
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


# The range merge.
#
# A key in normal form is spelled as the trie lists it: not empty, no empty
# piece (no '//', no trailing '/', except for the key '/' itself) and no '.'
# piece. Every path that such a key implies is then a byte prefix of the key.
# With the keys sorted in UTF-8 byte order across the partitions, a path that
# partitions i < j both imply is a byte prefix of a key of each, so of every key
# between them (the strings with a given prefix form one interval of the
# order), among them the last key of i and the first key of j. Each partition
# therefore sends its paths that are byte prefixes of its first or last key, its
# edge: a path of partition j is also one of an earlier partition exactly when
# it is in j's edge and in an earlier edge.

class _Range(NamedTuple):
    """What a partition tells the range merge; keys and paths as UTF-8 bytes."""
    unique: int  # the number of unique paths of the partition
    is_str: bool
    first: bytes | None
    last: bytes | None
    edge: frozenset[bytes]
    problem: str | None


def _range_merged(bag: Any, listing: bool) -> Any:
    """Delayed output partitions (if `listing`) or the delayed total."""
    pieces = _per_partition(bag, _range_split, listing)
    merged = delayed(_range_merge, pure=True)([piece[0] for piece in pieces])
    if not listing:
        return merged[0]
    trim = delayed(_range_output, pure=True)
    return [trim(piece[1], merged, index) for index, piece in enumerate(pieces)]


def _range_split(paths: Iterable[Path], listing: bool) -> tuple[_Range, Joined | None]:
    """A partition's _Range, and its listing in the form _joined gives if `listing`."""
    trie, paths, is_str = _filled(paths)
    keys: Keys = paths if is_str else [path.encode() if isinstance(path, str) else bytes(path)
                                       for path in paths]
    problem = _broken_promise(keys, str if is_str else bytes)
    encode: Callable[[Any], bytes] = str.encode if is_str else bytes
    first, last = (encode(keys[0]), encode(keys[-1])) if keys else (None, None)
    # The edge of keys that break the promise means nothing: the merge raises.
    edge = (frozenset(map(encode, _edge(keys, "/" if is_str else b"/")))
            if keys and problem is None else frozenset())
    summary = _Range(trie.count_unique_paths(), is_str, first, last, edge, problem)
    return summary, _joined(trie) if listing else None


def _range_merge(summaries: list[_Range]) -> tuple[int, list[frozenset[bytes]], bool]:
    """The total, the paths that each partition must leave to an earlier one,
    and whether every path was a str; raises ValueError for the first key, in
    the partitions' order, that breaks the promise of presorted=True."""
    seen: frozenset[bytes] = frozenset()
    previous: _Range | None = None  # the last partition with keys
    total = 0
    drops: list[frozenset[bytes]] = []
    for summary in summaries:
        if summary.first is not None and previous is not None and previous.last is not None \
                and summary.first < previous.last:
            raise ValueError(f"presorted=True, but {_shown(summary.first, summary.is_str)} "
                             f"sorts before {_shown(previous.last, previous.is_str)}, which "
                             "comes earlier (UTF-8 byte order)")
        if summary.problem is not None:
            raise ValueError(summary.problem)
        drop = summary.edge & seen
        seen |= summary.edge
        drops.append(drop)
        total += summary.unique - len(drop)
        if summary.last is not None:
            previous = summary
    return total, drops, all(summary.is_str for summary in summaries)


def _range_output(joined: Joined, merged: tuple[int, list[frozenset[bytes]], bool],
                  index: int) -> list[str] | list[bytes]:
    _, drops, is_str = merged
    paths = _split(*joined)
    drop = drops[index]
    if drop:
        paths = [path for path in paths if path not in drop]
    return _output(paths, is_str)


def _shown(key: bytes, is_str: bool) -> str:
    return repr(key.decode() if is_str else key)


def _broken_promise(keys: Keys, kind: type[str] | type[bytes]) -> str | None:
    """Why the sorted-and-normal promise fails, naming the first key that
    breaks it; None if it holds. `kind` is str or bytes, the type of the keys."""
    unsorted = None
    if not all(map(operator.le, keys, itertools.islice(keys, 1, None))):
        unsorted = next(index for index in range(1, len(keys)) if keys[index] < keys[index - 1])
    abnormal = _first_abnormal(keys, kind)
    if abnormal is not None and (unsorted is None or abnormal < unsorted):
        return (f"presorted=True, but {keys[abnormal]!r} is not in normal form "
                "(no empty piece, no '.' piece, no trailing '/')")
    if unsorted is not None:
        return (f"presorted=True, but {keys[unsorted]!r} sorts before "
                f"{keys[unsorted - 1]!r}, which comes earlier (UTF-8 byte order)")
    return None


def _first_abnormal(keys: Keys, kind: type[str] | type[bytes]) -> int | None:
    """The index of the first key not in normal form, None if all are.

    A key is out of normal form exactly when it is empty or '.', starts with
    './', holds '//' or '/./', ends with '/.', or ends with '/' and is not '/'.
    Each of these is tested for all keys at once, at C speed; only when one
    fails are the keys checked one by one."""
    pieces: tuple[Any, Any, Any] = ("", "/", ".") if kind is str else (b"", b"/", b".")
    empty, slash, dot = pieces
    methods: Any = kind
    repeat = itertools.repeat
    suspect = (
        any(map(operator.contains, keys, repeat(slash + slash)))
        or any(map(operator.contains, keys, repeat(slash + dot + slash)))
        or any(map(methods.startswith, keys, repeat(dot + slash)))
        or any(map(methods.endswith, keys, repeat(slash + dot)))
        or sum(map(methods.endswith, keys, repeat(slash))) != keys.count(slash)
        or empty in keys
        or dot in keys)
    if not suspect:
        return None
    return next(index for index, key in enumerate(keys) if not _is_normal(key, slash, dot))


def _is_normal(key: Any, slash: Any, dot: Any) -> bool:
    if key == slash:
        return True
    names = key.split(slash)
    if key.startswith(slash):
        del names[0]
    return all(name and name != dot for name in names)


def _edge(keys: Keys, slash: Any) -> set[Any]:
    """The paths that sorted keys in normal form imply and that are byte
    prefixes of the first or the last key."""
    first, last = keys[0], keys[-1]
    prefixes = {first[:end] for end in range(1, len(first) + 1)}
    prefixes.update(last[:end] for end in range(1, len(last) + 1))
    return {prefix for prefix in prefixes if _implies(keys, prefix, slash)}


def _implies(keys: Keys, path: Any, slash: Any) -> bool:
    """Whether sorted keys in normal form imply `path`: it is one of them, or
    one of them lies below it."""
    at = bisect.bisect_left(keys, path)
    if at < len(keys) and keys[at] == path:
        return True
    below = path if path == slash else path + slash
    at = bisect.bisect_left(keys, below, at)
    return at < len(keys) and keys[at].startswith(below)
