// PathBatch: a batch of paths put in an order in which inserting them costs
// about what a sorted listing costs.
//
// Why: a path costs its insertion a probe into every table on its way down,
// and in a trie larger than the caches each probe is a cache miss. Paths
// that share a directory share that whole way, and PathTrie::insert() goes
// it once for consecutive paths that share it (it starts from the chain of
// the previous path). Sorted listings come that way; shuffled ones do not,
// and cost five times as much.
//
// Grouping: a path's directory is its bytes before its last '/' (none for a
// path without one). Each path goes to a bucket picked by a keyed hash of its
// directory, from about a quarter as many buckets as paths, and a stable
// counting sort by bucket puts the paths of each directory together (with
// those of the few directories that share their bucket), in their input
// order. The grouped paths are copied into one buffer in that order, so that
// reading them runs through memory instead of jumping about in it. A batch
// whose paths already come grouped (sorted input: most neighbours share
// their directory) keeps the input order and is not copied.
//
// Invariant: no table is fed its own order, or any order that someone other
// than the process can know, unless the input itself does that. The names a
// table receives keep their input order within a directory; the directories
// come in the order of a hash under a key derived from the trie's for this
// alone, which orders no table, so across directories the order is random
// to every table. (A hash of a directory under the trie's own key would be
// the hash that orders the top directories in the root's table.)
//
// Memory: for n paths of b bytes in all, about 20n + b bytes, from
// system_memory(), kept for the next batch until the PathBatch is destroyed.
// Throws std::bad_alloc, and the batch is then empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "name_hash.hpp"

namespace lumindar {

class PathBatch {
public:
    // Groups by a hash under a key derived from `trie_key`, a trie's key.
    explicit PathBatch(HashKey trie_key);

    // Orders `paths`, which must outlive the use of this batch's views.
    void group(std::span<const std::string_view> paths);

    std::size_t size() const noexcept { return size_; }
    // The path at `position` in the insertion order, and its input index.
    std::string_view at(std::size_t position) const noexcept;
    std::size_t input_index(std::size_t position) const noexcept {
        return regrouped_ ? order_[position] : position;
    }
    // Whether the batch was put in another order than the input's.
    bool regrouped() const noexcept { return regrouped_; }

    // Of a regrouped batch whose insertion failed: records that the paths at
    // the first `positions` positions are in the trie, so that placed() tells
    // which input paths still have to go in. Needs no memory.
    void mark_placed(std::size_t positions) noexcept;
    bool placed(std::size_t input_index) const noexcept { return bucket_[input_index] == placed_mark; }

    // Fewer paths than this are inserted as they come: sorting them would cost
    // more than it saves.
    static constexpr std::size_t min_paths = 4096;

    // Whether the records of `data`, split at `separator`, come grouped as
    // group() would find (as sorted input does), or are too few to group:
    // judged from pairs of neighbours spread over the data, without reading
    // all of it.
    static bool records_come_grouped(std::string_view data, char separator) noexcept;

private:
    static constexpr std::uint32_t placed_mark = 0xffffffff;

    // Puts every path in its bucket; returns the number of buckets.
    std::size_t fill_buckets(std::span<const std::string_view> paths);

    HashKey key_;
    std::span<const std::string_view> input_;
    std::size_t size_ = 0;
    bool regrouped_ = false;
    std::pmr::vector<std::uint32_t> bucket_;  // of each input path
    std::pmr::vector<std::uint32_t> start_;   // paths of each bucket, then where it starts
    std::pmr::vector<std::uint32_t> order_;   // input index of each position
    std::pmr::vector<std::size_t> offset_;    // of each position's bytes in `bytes_`, and the end
    std::pmr::vector<char> bytes_;
};

}  // namespace lumindar
