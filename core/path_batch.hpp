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
// Without memory for that scratch, a batch keeps the input order: grouping
// never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "name_hash.hpp"

namespace lumindar {

// A path's directory: its bytes before its last '/', none without one.
inline std::string_view directory_of(std::string_view path) noexcept {
    const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size());
    return slash == nullptr ? std::string_view()
                            : path.substr(0, static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()));
}

class PathBatch {
public:
    // Groups by a hash under a key derived from `trie_key`, a trie's key.
    explicit PathBatch(HashKey trie_key);

    // Orders `paths`, which must outlive the use of this batch's views.
    void group(std::span<const std::string_view> paths) noexcept;

    std::size_t size() const noexcept { return size_; }
    // The path at `position` in the insertion order, and its input index.
    std::string_view at(std::size_t position) const noexcept;
    std::size_t input_index(std::size_t position) const noexcept {
        return regrouped_ ? order_[position] : position;
    }
    // Whether the batch was put in another order than the input's.
    bool regrouped() const noexcept { return regrouped_; }

    // Of a batch whose insertion failed: records that the paths at the first
    // `positions` positions are in the trie, so that placed() tells which
    // input paths still have to go in. Needs no memory.
    void mark_placed(std::size_t positions) noexcept;
    bool placed(std::size_t input_index) const noexcept {
        return regrouped_ ? bucket_[input_index] == placed_mark : input_index < placed_positions_;
    }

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
    std::size_t placed_positions_ = 0;  // of a batch in input order, by mark_placed()
    std::pmr::vector<std::uint32_t> bucket_;  // of each input path
    std::pmr::vector<std::uint32_t> start_;   // paths of each bucket, then where it starts
    std::pmr::vector<std::uint32_t> order_;   // input index of each position
    std::pmr::vector<std::size_t> offset_;    // of each position's bytes in `bytes_`, and the end
    std::pmr::vector<char> bytes_;
};

// Copies of paths waiting to go into a trie as one batch (PathTrie::gather).
// The bytes lie in blocks of a huge page from system_memory(), which never
// move, so the views paths() hands out stay valid until the next change.
//
// Memory: 16 bytes a path and its bytes, in whole blocks. rewind() keeps the
// first block and the views' room for the next batch, as far as they are
// small beside a batch of many paths: a batch placed at every read, when
// reads come between insertions, then maps and unmaps no memory. All of it is
// given back by clear() and destruction.
class PendingPaths {
public:
    PendingPaths() = default;
    PendingPaths(const PendingPaths&) = delete;
    PendingPaths& operator=(const PendingPaths&) = delete;
    ~PendingPaths() { clear(); }

    // Appends a copy of `path`, which holds at most block_bytes bytes. Throws
    // std::bad_alloc, and then holds what it held before.
    void add(std::string_view path);

    std::span<const std::string_view> paths() const noexcept { return paths_; }
    bool empty() const noexcept { return paths_.empty(); }
    std::size_t size() const noexcept { return paths_.size(); }
    // The bytes of all paths held, summed.
    std::size_t bytes() const noexcept { return bytes_; }

    // Drops the paths at the indices for which `drop(index)` is true and keeps
    // the others in their order. Needs no memory.
    template <typename Drop>
    void drop_if(Drop&& drop) noexcept;

    // Drops every path, keeping the first block and the views' room unless
    // that room is larger than a block.
    void rewind() noexcept;

    // Drops every path and gives back every block.
    void clear() noexcept;

    static constexpr std::size_t block_bytes = std::size_t{2} << 20;

private:
    std::vector<char*> blocks_;
    std::size_t block_used_ = block_bytes;  // of the last block
    std::vector<std::string_view> paths_;
    std::size_t bytes_ = 0;
};

template <typename Drop>
void PendingPaths::drop_if(Drop&& drop) noexcept {
    std::size_t kept = 0;
    for (std::size_t index = 0; index < paths_.size(); ++index) {
        if (drop(index)) {
            bytes_ -= paths_[index].size();
        } else {
            paths_[kept++] = paths_[index];
        }
    }
    paths_.resize(kept);
}

}  // namespace lumindar
