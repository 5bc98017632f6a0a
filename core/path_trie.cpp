#include "path_trie.hpp"

#include <algorithm>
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

std::uint64_t hash_name(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
}

// A slot's tag: 32 bits of the name's hash. Its low bits pick the slot, the
// whole tag filters the names compared while probing.
std::uint32_t tag_of(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace

PathTrie::PathTrie() { nodes_.emplace_back(); }

NodeId PathTrie::get_or_create_child(NodeId parent, std::string_view name) {
    const std::uint32_t tag = tag_of(hash_name(name));
    ChildMap& children = nodes_[parent].children_;
    std::uint32_t slot = 0;
    if (children.capacity_ != 0) {
        const std::uint32_t mask = children.capacity_ - 1;
        for (slot = tag & mask; children.slots_[slot].child != 0; slot = (slot + 1) & mask) {
            if (children.slots_[slot].tag == tag && nodes_[children.slots_[slot].child].name() == name) {
                return children.slots_[slot].child;
            }
        }
    }

    // A new child. Everything that can fail comes before anything changes: the
    // larger table, the name's copy and the node's place in the store.
    if (nodes_.size() > std::numeric_limits<NodeId>::max() - 1) {
        throw std::length_error("path trie: too many nodes");
    }
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("path trie: component too long");
    }
    std::unique_ptr<ChildMap::Slot[]> grown;
    const std::uint64_t entries = std::uint64_t{children.size_} + 1;
    if (8 * entries > 7 * std::uint64_t{children.capacity_}) {
        grown = std::make_unique<ChildMap::Slot[]>(children.capacity_ == 0 ? 2 : 2 * children.capacity_);
    }
    const char* stored_name = store_name(name);
    nodes_.emplace_back();

    const auto child = static_cast<NodeId>(nodes_.size() - 1);
    TrieNode& created = nodes_.back();
    created.name_ = stored_name;
    created.name_length_ = static_cast<std::uint32_t>(name.size());
    if (grown) {
        // The slot comes from the tag alone, so rebuilding reads no names.
        const std::uint32_t capacity = children.capacity_ == 0 ? 2 : 2 * children.capacity_;
        const std::uint32_t mask = capacity - 1;
        for (std::uint32_t old = 0; old < children.capacity_; ++old) {
            const ChildMap::Slot entry = children.slots_[old];
            if (entry.child != 0) {
                std::uint32_t place = entry.tag & mask;
                while (grown[place].child != 0) {
                    place = (place + 1) & mask;
                }
                grown[place] = entry;
            }
        }
        children.slots_ = std::move(grown);
        children.capacity_ = capacity;
        for (slot = tag & mask; children.slots_[slot].child != 0; slot = (slot + 1) & mask) {
        }
    }
    children.slots_[slot] = {child, tag};
    ++children.size_;
    return child;
}

const char* PathTrie::store_name(std::string_view name) {
    if (name.size() > name_free_size_) {
        const std::size_t block = std::max(
            std::min(first_name_block << std::min<std::size_t>(name_blocks_.size(), 8), largest_name_block), name.size());
        name_blocks_.reserve(name_blocks_.size() + 1);
        name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
        name_free_ = name_blocks_.back().get();
        name_free_size_ = block;
    }
    char* stored = name_free_;
    std::memcpy(stored, name.data(), name.size());
    name_free_ += name.size();
    name_free_size_ -= name.size();
    return stored;
}

void PathTrie::insert(std::string_view path) {
    if (path.empty()) {
        return;
    }
    NodeId node = 0;
    std::size_t start = 0;
    if (path.front() == '/') {
        node = get_or_create_child(node, root_component);
        start = 1;
    }
    // One pass over the path: each piece is looked up as soon as it is found,
    // straight from the caller's bytes.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            node = get_or_create_child(node, piece);
        }
        start = end + 1;
    }
}

void PathTrie::clear() noexcept {
    // The root stays where it is; only what hangs below it is freed.
    nodes_.erase(nodes_.begin() + 1, nodes_.end());
    nodes_.front().children_ = ChildMap();
    name_blocks_.clear();
    name_free_ = nullptr;
    name_free_size_ = 0;
    ++generation_;
}

std::vector<std::string> PathTrie::get_all_unique_paths() const {
    std::vector<std::string> result;
    result.reserve(listing_reserve);
    for_each_path([&result](std::string_view path) { result.emplace_back(path); });
    return result;
}

}  // namespace lumindar
