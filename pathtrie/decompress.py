"""Compressed listings, told by their first bytes and read as what they hold.

A listing compressed with gzip, bzip2, xz or zstd is read a chunk at a time,
stream after stream, as `gzip -dc`, `bzip2 -dc`, `xz -dc` and `zstd -dc`
read it. What the formats let a reader check, is checked: a stream that is
corrupt or cut short, and bytes after the last stream that are not another
one, are refused, never read as paths or dropped.
"""

import re
from collections.abc import Buffer
from typing import Protocol

# Enough of an input's first bytes to tell each format.
HEAD_BYTES = 10
# The compressed bytes read at a time.
CHUNK_BYTES = 1 << 20
# A bzip2 stream: its header, then the magic of its first block or of its end.
BZIP2_HEADER = re.compile(rb"BZh[1-9]")
BZIP2_NEXT = (b"1AY&SY", b"\x17rE8P\x90")
# A zstd frame, or a skippable frame (as pzstd writes one first).
ZSTD_MAGIC = re.compile(rb"\x28\xb5\x2f\xfd|[\x50-\x5f]\x2a\x4d\x18")


class Refused(Exception):
    """An input that the command does not take; the message says why."""


class Readable(Protocol):
    def readinto(self, buffer: Buffer, /) -> int | None: ...


class RawReadable(Readable, Protocol):
    def read(self, size: int = -1, /) -> bytes | None: ...


def format_of(head: bytes, ended: bool) -> str | None:
    """The format whose stream begins with `head`, the first HEAD_BYTES bytes
    of an input or all of it if it `ended` before; None for a plain listing."""
    if head.startswith(b"\x1f\x8b"):
        return "gzip"
    if head.startswith(b"\xfd7zXZ\x00"):
        return "xz"
    if ZSTD_MAGIC.match(head):
        return "zstd"
    # bzip2's header is four letters and digits, which a plain listing may
    # begin with too: only the magic of a block or of the end after it makes a
    # stream, or an input that ends within them, which is a stream cut short.
    if BZIP2_HEADER.match(head):
        rest = head[4:]
        if any(rest.startswith(magic) or (ended and magic.startswith(rest)) for magic in BZIP2_NEXT):
            return "bzip2"
    return None


class Decompressor(Protocol):
    """What bz2.BZ2Decompressor, lzma.LZMADecompressor and
    compression.zstd.ZstdDecompressor have in common: one stream each."""

    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...
    def decompress(self, data: Buffer, /, max_length: int = -1) -> bytes: ...


class GzipMember:
    """One gzip member, as a Decompressor."""

    def __init__(self) -> None:
        import zlib
        # 16 + 15: a gzip header and trailer around a deflate stream of any window.
        self.inflater = zlib.decompressobj(wbits=16 + 15)

    @property
    def eof(self) -> bool:
        return self.inflater.eof

    @property
    def needs_input(self) -> bool:
        return not self.inflater.unconsumed_tail

    @property
    def unused_data(self) -> bytes:
        return self.inflater.unused_data

    def decompress(self, data: Buffer, /, max_length: int = -1) -> bytes:
        tail = self.inflater.unconsumed_tail
        return self.inflater.decompress(tail + bytes(data) if tail else data, max(max_length, 0))


def new_decompressor(name: str) -> tuple[Decompressor, tuple[type[Exception], ...]]:
    """A decompressor of one stream of the format, and the errors it raises
    for a corrupt one. Each module is imported for a stream it reads only:
    together they take longer to import than the rest of the command."""
    if name == "gzip":
        import zlib
        return GzipMember(), (zlib.error,)
    if name == "bzip2":
        import bz2
        # bz2 raises OSError, without an errno, for data that is not bzip2.
        return bz2.BZ2Decompressor(), (OSError,)
    if name == "xz":
        import lzma
        return lzma.LZMADecompressor(format=lzma.FORMAT_XZ), (lzma.LZMAError,)
    from compression import zstd
    return zstd.ZstdDecompressor(), (zstd.ZstdError,)


def starts_stream(name: str, data: bytes) -> bool:
    """Whether `data`, what follows a stream of the format, begins another
    one (given at least HEAD_BYTES bytes, or all there is)."""
    if name == "zstd":
        return ZSTD_MAGIC.match(data) is not None
    return format_of(data, ended=len(data) < HEAD_BYTES) == name


class Decompressed:
    """What the compressed input `stream` holds, its streams one after
    another. A stream that is corrupt or cut short is refused, and so are
    bytes after a stream that are not another stream of the format, except
    the padding that the format allows: zero bytes after a gzip member (as
    gzip and Python's gzip skip them) and xz's stream padding, zero bytes in
    fours."""

    def __init__(self, stream: RawReadable, name: str) -> None:
        self.stream = stream
        self.name = name
        self.decompressor, self.errors = new_decompressor(name)
        # Compressed bytes read so far, and those of them that wait for the
        # next stream's decompressor; whether the input has ended: a
        # terminal's end of file comes once.
        self.position = 0
        self.pending = b""
        self.ended = False
        # Whether anything has been decompressed: a refusal before that may
        # be of a plain listing that only looks compressed.
        self.produced = False

    def raw(self) -> bytes:
        """The next chunk of the compressed input; empty at its end."""
        if self.ended:
            return b""
        data = self.stream.read(CHUNK_BYTES) or b""
        self.ended = not data
        self.position += len(data)
        return data

    def refused(self, problem: str) -> Refused:
        hint = "" if self.produced else " (--no-decompress reads the input as plain paths)"
        return Refused(f"{self.name} input is {problem}{hint}")

    def readinto(self, buffer: Buffer, /) -> int:
        """Fills the start of `buffer` with what the streams hold next;
        returns the number of bytes, 0 at the end."""
        with memoryview(buffer) as view:
            while True:
                if self.decompressor.eof and not self.next_stream():
                    return 0
                data = b""
                if self.decompressor.needs_input:
                    data, self.pending = self.pending or self.raw(), b""
                    if not data:
                        raise self.refused("truncated")
                try:
                    out = self.decompressor.decompress(data, max_length=len(view))
                except self.errors:
                    raise self.refused("corrupt") from None
                if out:
                    self.produced = True
                    view[:len(out)] = out
                    return len(out)

    def next_stream(self) -> bool:
        """After a stream's end: makes the decompressor of the next stream and
        returns True, or returns False at the end of the input. Refuses bytes
        that are neither another stream nor padding."""
        rest, self.pending = self.decompressor.unused_data + self.pending, b""
        # Where the stream ended in the compressed input.
        offset = self.position - len(rest)
        # Zero bytes are counted and dropped as they come, so that padding of
        # any length takes no memory.
        padding = 0
        while True:
            if self.name in ("gzip", "xz"):
                zeros = len(rest) - len(rest.lstrip(b"\0"))
                padding += zeros
                rest = rest[zeros:]
                if not rest and not self.ended:
                    rest = self.raw()
                    continue
            if len(rest) >= HEAD_BYTES or self.ended:
                break
            rest += self.raw()
        if padding % 4 and self.name == "xz":
            raise Refused(f"xz input has stream padding of {padding:,} bytes at offset {offset:,}, "
                          "not a multiple of four")
        offset += padding
        if not rest:
            return False
        if not starts_stream(self.name, rest):
            raise Refused(f"{self.name} input has bytes after the end of its stream, at offset "
                          f"{offset:,}, that are not another {self.name} stream")
        self.decompressor, self.errors = new_decompressor(self.name)
        self.pending = rest
        return True
