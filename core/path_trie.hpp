// The path trie: every distinct path implied by the inserted paths, one node each.
//
//   insert("/srv/www")  and  insert("srv/a"):
//
//     root (no name, never listed)
//      |-- "/"            -> "/"
//      |    `-- "srv"     -> "/srv"
//      |         `-- "www"-> "/srv/www"
//      `-- "srv"          -> "srv"
//           `-- "a"       -> "srv/a"
//
// A path is a byte string in which only '/' has a meaning. Its pieces are the
// stretches between separators; empty pieces and "." are dropped, ".." is stored
// like any other component. A leading '/' becomes the root component "/".
//
// Storage: all nodes of a trie live in one store owned by the PathTrie and are
// named by their index (NodeId), the root being 0; their names live in an arena
// of byte blocks owned by the trie. Each node's children form a ChildMap, an
// open-addressing hash table of child ids. Invariants:
//  - No name is empty or ".", and no name holds '/' except the root
//    component "/", which stands only in the root's map.
//  - Every node but the root is in exactly one map, its parent's; no two
//    children of a node have the same name.
//  - Nodes never move and are never removed one by one: a node stays where it is
//    until clear() or the trie's destruction frees it.
//
// Children are enumerated in their map's slot order, which follows the names'
// hashes: neither sorted nor the order of insertion. It stays the same while a
// map is unchanged; adding a child may change it (when the map grows).
//
// Failures: running out of memory throws std::bad_alloc, more than 2^32 - 1
// nodes or a name of 4 GiB or more std::length_error. Nothing is rolled back:
// the nodes an insertion created before a failure stay, the map that was being
// added to is unchanged, and the trie stays valid. Destruction and clear() never
// throw and never recurse.
//
// Not thread-safe: a trie must not be used from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumindar {

using NodeId = std::uint32_t;

// The children of one node: a power-of-two table of slots, linear probing. A
// slot holds a child's id (0, the root's id, marks it empty) and a tag from the
// child name's hash, so that probing reads no child until a tag matches. The
// table is kept at most 7/8 full and doubles when it would go beyond. A leaf
// has no table at all.
class ChildMap {
public:
    struct Slot {
        NodeId child;
        std::uint32_t tag;
    };

    std::uint32_t size() const noexcept { return size_; }
    // The number of slots; it changes exactly when the table is rebuilt, which
    // is what tells an iterator that its position in the table is stale.
    std::uint32_t capacity() const noexcept { return capacity_; }
    // The child in `slot`, or 0 if the slot is empty.
    NodeId at(std::uint32_t slot) const noexcept { return slots_[slot].child; }

private:
    friend class PathTrie;

    std::unique_ptr<Slot[]> slots_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

class TrieNode {
public:
    // The component under which the parent holds this node; empty for the root.
    std::string_view name() const noexcept { return {name_, name_length_}; }
    const ChildMap& children() const noexcept { return children_; }

private:
    friend class PathTrie;

    const char* name_ = nullptr;  // in the trie's name arena
    std::uint32_t name_length_ = 0;
    ChildMap children_;
};

class PathTrie {
public:
    PathTrie();
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;

    // Adds the nodes that `path` implies; `path` is only read during the call.
    // Throws std::bad_alloc or std::length_error; the nodes created before stay.
    void insert(std::string_view path);

    // Empties the trie. Every node but the root is freed, so every reference to
    // one becomes invalid; generation() then changes, which is how a
    // PathTrieIterator notices. Never throws.
    void clear() noexcept;

    // Every stored path once, in pre-order, each spelled as its components joined
    // with '/' (no '/' after the root component). The caller owns the result.
    // Only reads the trie. On a failure no partial result escapes.
    std::vector<std::string> get_all_unique_paths() const;

    // Calls `visit(std::string_view path)` for every stored path, in the order of
    // get_all_unique_paths(). The view is valid during the call only; `visit`
    // must not change the trie. Whatever `visit` throws is passed on.
    template <typename Visit>
    void for_each_path(Visit&& visit) const;

    // The number of stored paths, that is of nodes below the root.
    std::size_t size() const noexcept { return nodes_.size() - 1; }

    const TrieNode& root() const noexcept { return nodes_.front(); }
    const TrieNode& node(NodeId id) const noexcept { return nodes_[id]; }

    // Counts the calls of clear(): while it stays the same, every node that was
    // reachable before is still alive and in place.
    std::uint64_t generation() const noexcept { return generation_; }

private:
    // The child of `parent` named `name`, created (with a copy of the name) if
    // there is none.
    NodeId get_or_create_child(NodeId parent, std::string_view name);
    const char* store_name(std::string_view name);

    // The deque never moves its elements as it grows, so node references stay
    // valid until clear().
    std::deque<TrieNode> nodes_;
    // Name bytes, in blocks that never move; names are not terminated.
    std::vector<std::unique_ptr<char[]>> name_blocks_;
    char* name_free_ = nullptr;  // the unused end of the newest block
    std::size_t name_free_size_ = 0;
    std::uint64_t generation_ = 0;
};

template <typename Visit>
void PathTrie::for_each_path(Visit&& visit) const {
    // One level for each node on the current branch whose children are being
    // visited; `path_length` is the length of that node's path in `buffer`, so
    // cutting the buffer back to it undoes whatever the last child appended.
    struct Level {
        const ChildMap* children;
        std::uint32_t slot;
        std::size_t path_length;
    };
    std::string buffer;
    buffer.reserve(4096);
    std::vector<Level> levels;
    levels.push_back({&root().children(), 0, 0});
    while (!levels.empty()) {
        Level& level = levels.back();
        buffer.resize(level.path_length);
        const ChildMap& children = *level.children;
        while (level.slot < children.capacity() && children.at(level.slot) == 0) {
            ++level.slot;
        }
        if (level.slot == children.capacity()) {
            levels.pop_back();
            continue;
        }
        const TrieNode& child = node(children.at(level.slot++));
        if (!buffer.empty() && buffer.back() != '/') {
            buffer += '/';
        }
        buffer += child.name();
        visit(std::string_view(buffer));
        if (child.children().size() != 0) {
            levels.push_back({&child.children(), 0, buffer.size()});
        }
    }
}

}  // namespace lumindar
