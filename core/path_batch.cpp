#include "path_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "system_memory.hpp"

namespace lumindar {

namespace {

// Pairs of neighbours looked at to tell whether a batch comes grouped.
constexpr std::size_t sampled_pairs = 1024;

// Whether most neighbours in `paths` share their directory, as in a sorted
// listing, judged by pairs spread over the whole batch.
bool comes_grouped(std::span<const std::string_view> paths) noexcept {
    const std::size_t stride = std::max<std::size_t>(1, (paths.size() - 1) / sampled_pairs);
    std::size_t pairs = 0;
    std::size_t shared = 0;
    for (std::size_t index = 0; index + 1 < paths.size(); index += stride) {
        ++pairs;
        shared += directory_of(paths[index]) == directory_of(paths[index + 1]) ? 1 : 0;
    }
    return 2 * shared >= pairs;
}

}  // namespace

bool PathBatch::records_come_grouped(std::string_view data, char separator) noexcept {
    // A record of at most 64 bytes on average makes a batch worth grouping
    // from this many bytes on.
    if (data.size() < 64 * min_paths) {
        return true;
    }
    // The two records after each sampled offset: the first begins after the
    // first separator there.
    const std::size_t stride = data.size() / sampled_pairs;
    std::size_t pairs = 0;
    std::size_t shared = 0;
    for (std::size_t at = 0; at + stride <= data.size(); at += stride) {
        const std::size_t first = data.find(separator, at);
        const std::size_t second = first == std::string_view::npos ? first : data.find(separator, first + 1);
        const std::size_t third = second == std::string_view::npos ? second : data.find(separator, second + 1);
        if (third == std::string_view::npos) {
            break;
        }
        ++pairs;
        shared += directory_of(data.substr(first + 1, second - first - 1)) ==
                          directory_of(data.substr(second + 1, third - second - 1))
                      ? 1
                      : 0;
    }
    return 2 * shared >= pairs;
}

PathBatch::PathBatch(HashKey trie_key)
    : key_{siphash13(trie_key, "directory grouping, k0"), siphash13(trie_key, "directory grouping, k1")},
      bucket_(system_memory()),
      start_(system_memory()),
      order_(system_memory()),
      offset_(system_memory()),
      bytes_(system_memory()) {}

std::string_view PathBatch::at(std::size_t position) const noexcept {
    if (!regrouped_) {
        return input_[position];
    }
    return {bytes_.data() + offset_[position], offset_[position + 1] - offset_[position]};
}

std::size_t PathBatch::fill_buckets(std::span<const std::string_view> paths) {
    // About four paths a bucket: few directories share one, and the counts
    // stay small enough for the caches.
    const unsigned bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(1024, paths.size() / 4)));
    bucket_.resize(paths.size());
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string_view directory = directory_of(paths[index]);
        if (index > 0 && directory == directory_of(paths[index - 1])) {
            bucket_[index] = bucket_[index - 1];
        } else {
            bucket_[index] = static_cast<std::uint32_t>(siphash13(key_, directory) >> (64 - bits));
        }
    }
    return std::size_t{1} << bits;
}

void PathBatch::group(std::span<const std::string_view> paths) noexcept {
    input_ = paths;
    size_ = paths.size();
    regrouped_ = false;
    placed_positions_ = 0;
    if (paths.size() < min_paths || comes_grouped(paths)) {
        return;
    }
    try {
        // A stable counting sort by bucket.
        start_.assign(fill_buckets(paths), 0);
        for (const std::uint32_t bucket : bucket_) {
            ++start_[bucket];
        }
        std::uint32_t start = 0;
        for (std::uint32_t& count : start_) {
            start += std::exchange(count, start);
        }
        order_.resize(paths.size());
        std::size_t bytes = 0;
        for (std::size_t index = 0; index < paths.size(); ++index) {
            order_[start_[bucket_[index]]++] = static_cast<std::uint32_t>(index);
            bytes += paths[index].size();
        }
        bytes_.resize(bytes);
        offset_.resize(paths.size() + 1);
        std::size_t at = 0;
        for (std::size_t position = 0; position < paths.size(); ++position) {
            // The copies read the input in no foreseeable order: load ahead.
            constexpr std::size_t lookahead = 16;
            if (position + lookahead < paths.size()) {
                __builtin_prefetch(paths[order_[position + lookahead]].data());
            }
            const std::string_view path = paths[order_[position]];
            offset_[position] = at;
            std::memcpy(bytes_.data() + at, path.data(), path.size());
            at += path.size();
        }
        offset_[paths.size()] = at;
        regrouped_ = true;
    } catch (const std::bad_alloc&) {
        // No memory to group them: they go in as they came.
    }
}

void PathBatch::mark_placed(std::size_t positions) noexcept {
    if (!regrouped_) {
        placed_positions_ = positions;
        return;
    }
    for (std::size_t position = 0; position < positions; ++position) {
        bucket_[input_index(position)] = placed_mark;
    }
}

void PendingPaths::add(std::string_view path) {
    // The copy is made where it can stay, and counted only once the view of
    // it is stored: a failure leaves no trace but a block for the next path.
    if (blocks_.empty() || block_bytes - block_used_ < path.size()) {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(static_cast<char*>(system_memory()->allocate(block_bytes, 1)));
        block_used_ = 0;
    }
    char* const copy = blocks_.back() + block_used_;
    std::memcpy(copy, path.data(), path.size());
    paths_.emplace_back(copy, path.size());
    block_used_ += path.size();
    bytes_ += path.size();
}

void PendingPaths::rewind() noexcept {
    for (std::size_t index = 1; index < blocks_.size(); ++index) {
        system_memory()->deallocate(blocks_[index], block_bytes, 1);
    }
    if (!blocks_.empty()) {
        blocks_.resize(1);
        block_used_ = 0;
    }
    if (paths_.capacity() * sizeof(std::string_view) > block_bytes) {
        paths_ = {};
    } else {
        paths_.clear();
    }
    bytes_ = 0;
}

void PendingPaths::clear() noexcept {
    for (char* const block : blocks_) {
        system_memory()->deallocate(block, block_bytes, 1);
    }
    blocks_ = {};
    block_used_ = block_bytes;
    paths_ = {};
    bytes_ = 0;
}

}  // namespace lumindar
