"""The unique paths of a listing found on several threads, each with a trie
of its own, and listed as one trie of them all would list them."""

import os
from collections.abc import Buffer, Iterable, Iterator
from typing import TYPE_CHECKING, NamedTuple, Protocol

from _pathtrie import PathTrie

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

__all__ = ["UniquePaths", "chunks_of", "unique_paths_of"]

# A file is read in chunks of this size, two in turn: one is read while the
# other's records go in.
FILE_CHUNK_BYTES = 32 << 20


class UniquePaths(NamedTuple):
    """What unique_paths_of() found."""

    records: int
    """The records read, empty ones included."""
    unique_paths: int
    directories: int
    """The unique paths that have a path below them."""
    written: int
    """The paths written to the file; 0 without one."""


class ReadsInto(Protocol):
    def readinto(self, buffer: Buffer, /) -> int | None: ...


def unique_paths_of(data: Buffer | Iterable[Buffer] | str | os.PathLike[str],
                    file: SupportsWrite[bytes] | None = None, *, jobs: int | None = None,
                    separator: bytes = b"\n", end: bytes | None = None, sort: bool = False,
                    directories: bool = False) -> UniquePaths:
    """Every distinct path that the records of `data` imply, found on `jobs`
    threads (by default as many as this process may use), each with a trie
    of its own, and written to the binary `file` as one trie of them all
    would list them: each path once, followed by `end` (by default the
    separator), sorted bytewise with `sort`, only those with a path below
    them with `directories`. Without a file, they are only counted.

    `data` is a bytes-like object, the name of a file, or an iterable of
    bytes-like chunks that each end with a whole record; a chunk is read
    while the next one is made, so its buffer may be reused for the chunk
    after next. Records are split at the one-byte separator as
    PathTrie.insert_lines() splits them.
    """
    if jobs is None:
        jobs = os.process_cpu_count() or 1
    end = separator if end is None else end
    if isinstance(data, (str, os.PathLike)):
        with open(data, "rb", buffering=0) as stream:
            return unique_paths_of(chunks_of(stream, separator), file, jobs=jobs, separator=separator, end=end,
                                   sort=sort, directories=directories)
    chunks = [data] if isinstance(data, Buffer) else data
    return UniquePaths(*PathTrie.unique_paths_of(chunks, file, jobs=jobs, separator=separator, end=end, sort=sort,
                                                 directories=directories))


def chunks_of(stream: ReadsInto, separator: bytes) -> Iterator[memoryview]:
    """The contents of a binary stream in chunks that end with a whole record
    (the last with whatever follows the last separator), read into two
    buffers in turn: a chunk stays as it is until the one after next is
    asked for."""
    buffer, spare = bytearray(FILE_CHUNK_BYTES), bytearray(FILE_CHUNK_BYTES)
    filled = 0  # of `buffer`: the unended record carried over, then what was read
    while True:
        if filled == len(buffer):
            # A record longer than the buffer: a larger one, so that it can end.
            buffer = buffer + bytes(len(buffer))
        got = stream.readinto(memoryview(buffer)[filled:])
        if not got:
            break
        filled += got
        cut = buffer.rfind(separator, 0, filled) + 1
        if cut == 0:
            continue
        yield memoryview(buffer)[:cut]
        # Asked for the next chunk: the spare's chunk, the one before, is done
        # with, and the unended record moves to its front.
        tail = buffer[cut:filled]
        if len(spare) < len(tail):
            spare = bytearray(2 * len(tail))
        spare[:len(tail)] = tail
        buffer, spare = spare, buffer
        filled = len(tail)
    if filled:
        yield memoryview(buffer)[:filled]
