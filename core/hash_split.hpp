// The stored paths of a trie split into buckets by a hash of the whole path
// that is the same in every trie, process and machine, so that buckets of
// many tries can be merged bucket by bucket, and no path is in two buckets:
// CRC-32 as zlib computes it, or a keyed hash under a key that the caller
// shares with every trie whose buckets it merges.
//
// Threat: CRC-32 is no secret. Names made so that every path's CRC-32 falls
// in one bucket (any path can be fixed up by four chosen bytes) put a whole
// listing into one bucket, whose merge then holds it all. Under a key drawn
// at random for one job and handed only to its tasks, nobody outside the
// job can compute a bucket, and chosen names spread as random ones do.
//
// Every operation only reads the trie, which must not change meanwhile;
// gathered paths (PathTrie::gather) are placed by the caller first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "name_hash.hpp"
#include "path_trie.hpp"

namespace lumindar {

// CRC-32 of `bytes` as zlib computes it (Python's zlib.crc32): a hash of a
// path that is the same in every process and on every machine, unlike the
// trie's own, whose key is secret to each trie. `previous` continues a CRC as
// zlib's crc32(previous, ...) does: crc32(b, crc32(a)) is crc32 of a then b.
//
// Written here rather than taken from zlib because on paths it is faster:
// over the 1,984,491 lines of Debian's amd64 listing (121.9 MB), 94 to 135 ms
// against 340 to 378 ms for zlib's crc32(), called once a line in the same
// way (the lines are 61 bytes long on average).
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0) noexcept;

// The hash that places a path in a bucket: crc32(path) without a key; with
// one, SipHash-1-3 chained over the pieces that the path is spelled in (each
// '/' and each name, as walk_listing() extends a carry): the empty path's
// hash is 0, and a path's is siphash13({k0, k1 ^ h}, piece) of the hash h of
// the path before its last piece. A path's bucket is its hash modulo the
// number of buckets.
using BucketKey = std::optional<HashKey>;

// The number of stored paths in each of `buckets` (at least 1) buckets.
// Throws std::bad_alloc for its buffers.
std::vector<std::size_t> count_unique_paths_by_hash(const PathTrie& trie, std::uint32_t buckets, BucketKey key = {});

// The size of each bucket that join_unique_paths_by_hash() writes: its
// paths and one separator after each.
std::vector<std::size_t> joined_sizes_by_hash(const PathTrie& trie, std::uint32_t buckets, BucketKey key = {});

// Writes every stored path, followed by `separator`, to its bucket of
// `outs` (at least one): in bytewise order if
// `sorted`, else in the order of get_all_unique_paths(). Bucket k has room
// for room[k] bytes and nothing is written past them. Returns the number
// of bytes written to each bucket, or nothing when a bucket needs more
// room than it has (what the buckets then hold is unspecified; the room
// needed is joined_sizes_by_hash()). Throws std::bad_alloc for its buffers.
std::optional<std::vector<std::size_t>> join_unique_paths_by_hash(const PathTrie& trie, char separator, bool sorted,
                                                                  std::span<char* const> outs,
                                                                  std::span<const std::size_t> room,
                                                                  BucketKey key = {});

}  // namespace lumindar
