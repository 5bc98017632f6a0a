#include "path_trie.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace lumindar {

namespace {

// The component that a leading separator stands for; the only name holding '/'.
constexpr std::string_view root_component = "/";

// Room reserved up front by a listing: a trie of up to this many nodes is listed
// without regrowing the result.
constexpr std::size_t listing_reserve = 4096;

// Name blocks start small, so that a small trie stays small, and double up to a
// size at which the arena's slack no longer matters.
constexpr std::size_t first_name_block = 256;
constexpr std::size_t largest_name_block = 64 * 1024;

// The length of the longest common beginning of `a` and `b`, eight bytes a step.
std::size_t common_prefix_length(std::string_view a, std::string_view b) noexcept {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t length = 0;
    for (; length + 8 <= limit; length += 8) {
        std::uint64_t word_a;
        std::uint64_t word_b;
        std::memcpy(&word_a, a.data() + length, 8);
        std::memcpy(&word_b, b.data() + length, 8);
        if (word_a != word_b) {
            if constexpr (std::endian::native == std::endian::little) {
                return length + static_cast<std::size_t>(std::countr_zero(word_a ^ word_b)) / 8;
            } else {
                return length + static_cast<std::size_t>(std::countl_zero(word_a ^ word_b)) / 8;
            }
        }
    }
    while (length < limit && a[length] == b[length]) {
        ++length;
    }
    return length;
}

// A name's tag: 32 bits of its hash. Its low bits pick the slot, the whole tag
// filters the names compared while probing.
std::uint32_t tag_of(std::string_view name) noexcept {
    const std::uint64_t hash = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// The slot where an entry with `tag` goes in a table of `mask + 1` slots: the
// first empty one from its home slot on.
std::uint32_t free_slot(const TrieNode* slots, std::uint32_t mask, std::uint32_t tag) noexcept {
    std::uint32_t slot = tag & mask;
    while (slots[slot].name().size() != 0) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

}  // namespace

TrieNode& PathTrie::get_or_create_child(TrieNode& parent, std::string_view name) {
    const std::uint32_t tag = tag_of(name);
    std::uint32_t slot = 0;
    std::uint32_t old_size = 0;
    std::uint32_t old_capacity = 0;
    if (parent.children_ != 0) {
        ChildMap& children = maps_[parent.children_ - 1];
        old_size = children.size_;
        old_capacity = children.capacity_;
        const std::uint32_t mask = old_capacity - 1;
        for (slot = tag & mask; children.slots_[slot].name_length_ != 0; slot = (slot + 1) & mask) {
            TrieNode& candidate = children.slots_[slot];
            if (candidate.tag_ == tag && candidate.name() == name) {
                return candidate;
            }
        }
    }

    // A new child, to go in `slot` unless the table grows. Everything that can
    // fail comes before anything changes: a new or larger table, the name's
    // copy, the new map's place in the list.
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("path trie: component too long");
    }
    std::unique_ptr<TrieNode[]> grown;
    const std::uint32_t capacity = 8 * (std::uint64_t{old_size} + 1) > 7 * std::uint64_t{old_capacity}
                                       ? (old_capacity == 0 ? 2 : 2 * old_capacity)
                                       : old_capacity;
    if (capacity != old_capacity) {
        grown = std::make_unique<TrieNode[]>(capacity);
    }
    TrieNode created;
    created.name_length_ = static_cast<std::uint32_t>(name.size());
    created.tag_ = tag;
    store_name(created, name);
    if (parent.children_ == 0) {
        if (maps_.size() >= std::numeric_limits<MapNumber>::max() - 1) {
            throw std::length_error("path trie: too many maps");
        }
        maps_.emplace_back();
        parent.children_ = static_cast<MapNumber>(maps_.size());
    }

    ChildMap& children = maps_[parent.children_ - 1];
    if (grown) {
        // The slot comes from the tag alone, so rebuilding reads no names.
        const std::uint32_t mask = capacity - 1;
        for (std::uint32_t old = 0; old < old_capacity; ++old) {
            if (children.occupied(old)) {
                grown[free_slot(grown.get(), mask, children.slots_[old].tag_)] = children.slots_[old];
            }
        }
        children.slots_ = std::move(grown);
        children.capacity_ = capacity;
        slot = free_slot(children.slots_.get(), mask, tag);
    }
    children.slots_[slot] = created;
    ++children.size_;
    ++size_;
    return children.slots_[slot];
}

void PathTrie::store_name(TrieNode& node, std::string_view name) {
    if (name.size() <= sizeof node.name_.bytes) {
        std::memcpy(node.name_.bytes, name.data(), name.size());
        return;
    }
    if (name.size() > name_free_size_) {
        const std::size_t block = std::max(
            std::min(first_name_block << std::min<std::size_t>(name_blocks_.size(), 8), largest_name_block),
            name.size());
        name_blocks_.reserve(name_blocks_.size() + 1);
        name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
        name_free_ = name_blocks_.back().get();
        name_free_size_ = block;
    }
    std::memcpy(name_free_, name.data(), name.size());
    node.name_.pointer = name_free_;
    name_free_ += name.size();
    name_free_size_ -= name.size();
}

void PathTrie::insert(std::string_view path) {
    if (path.empty()) {
        return;
    }
    // Start from the deepest node of the previous insertion that this path
    // shares, if any: its pieces up to there are the same bytes.
    TrieNode* node = &root_;
    std::size_t start = 0;
    std::size_t path_length = 0;
    std::size_t reused = 0;
    if (chain_valid_) {
        const std::size_t common = common_prefix_length(path, last_path_);
        // This path reaches a step's node too if it has the same bytes up to the
        // end of the step's piece and that piece ends there in this path as
        // well: at its end, at a separator, or as the root component (the only
        // piece that ends at byte 1 with a '/' at byte 0).
        const auto shared = [&](const ChainStep& step) {
            return step.end <= common &&
                   (step.end == path.size() || path[step.end] == '/' || (step.end == 1 && path[0] == '/'));
        };
        while (reused < last_chain_.size() && shared(last_chain_[reused])) {
            ++reused;
        }
        if (reused > 0) {
            node = last_chain_[reused - 1].node;
            start = last_chain_[reused - 1].end;
            path_length = last_chain_[reused - 1].path_length;
        }
    }
    chain_valid_ = false;
    last_chain_.resize(reused);

    // Descends to the child named `name`; a new child adds the length of its
    // stored path, which is this node's path, a '/' and the name, except that
    // no '/' follows the root (whose path is empty) or the root component.
    bool bare = reused == 0 || (reused == 1 && path.front() == '/');
    const auto descend = [&](std::string_view name, std::size_t end) {
        const std::size_t nodes_before = size_;
        path_length += (bare ? 0 : 1) + name.size();
        bare = name == root_component;
        node = &get_or_create_child(*node, name);
        if (size_ != nodes_before) {
            path_bytes_ += path_length;
        }
        last_chain_.push_back({end, node, path_length});
    };
    if (start == 0 && path.front() == '/') {
        descend(root_component, 1);
        start = 1;
    }
    // One pass over the rest of the path: each piece is looked up as soon as it
    // is found, straight from the caller's bytes.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            descend(piece, end);
        }
        start = end + 1;
    }
    last_path_.assign(path);
    chain_valid_ = true;
}

void PathTrie::insert_many(std::span<const std::string_view> paths) {
    for (const std::string_view path : paths) {
        insert(path);
    }
}

std::size_t PathTrie::insert_lines(std::string_view data, char separator) {
    std::size_t records = 0;
    while (!data.empty()) {
        const std::size_t end = data.find(separator);
        insert(data.substr(0, end));
        ++records;
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
    return records;
}

void PathTrie::clear() noexcept {
    root_ = TrieNode();
    maps_.clear();
    size_ = 0;
    path_bytes_ = 0;
    name_blocks_.clear();
    name_free_ = nullptr;
    name_free_size_ = 0;
    chain_valid_ = false;
    ++generation_;
}

std::vector<std::string> PathTrie::get_all_unique_paths() const {
    std::vector<std::string> result;
    result.reserve(listing_reserve);
    for_each_path([&result](std::string_view path) { result.emplace_back(path); });
    return result;
}

void PathTrie::join_unique_paths(char separator, char* out) const {
    for_each_path([&out, separator](std::string_view path) {
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
}

}  // namespace lumindar
