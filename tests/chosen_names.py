"""Paths chosen to meet in one bucket of a hash that anyone can compute."""

import zlib


def crc_colliding_paths(count, buckets):
    """Paths of three levels each of whose prefixes has CRC-32 divisible by
    `buckets`, as anyone can make them: by CRC-32 all fall in bucket 0."""
    def name_under(parent, salt):
        return next(name for tail in range(1 << 16)
                    if zlib.crc32((name := parent + b"%s-%d" % (salt, tail))) % buckets == 0)
    paths, directories = [], [name_under(b"", b"top%d" % index) for index in range(4)]
    directories = [name_under(top + b"/", b"dir%d" % index) for top in directories for index in range(10)]
    while len(paths) < count:
        paths.append(name_under(directories[len(paths) % len(directories)] + b"/", b"f%d" % len(paths)))
    return paths
