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
// Storage: a node's children are the occupied slots of its ChildMap, an
// open-addressing hash table whose slots are the child nodes themselves. All
// maps of a trie live in one list owned by the PathTrie and are named by their
// place in it (a map number), which a node records; a leaf has no map. Names
// of up to 8 bytes are kept in the node, longer ones in an arena of byte blocks
// owned by the trie. Invariants:
//  - No name is empty or ".", and no name holds '/' except the root
//    component "/", which stands only in the root's map.
//  - Every node but the root is in exactly one map, its parent's; no two
//    children of a node have the same name.
//  - A map keeps its number from its node's first child until clear(). A map
//    that grows is rebuilt: its slots, so the child nodes, move and are
//    reordered, and its capacity changes. Nothing else moves a node, and
//    nothing but clear() removes one.
//
// Children are enumerated in their map's slot order, which follows the names'
// hashes: neither sorted nor the order of insertion. It stays the same while a
// map is unchanged; adding a child may change it (when the map is rebuilt).
//
// Failures: running out of memory throws std::bad_alloc, more than 2^32 - 2
// maps or a name of 4 GiB or more std::length_error. Nothing is rolled back:
// the nodes an insertion created before a failure stay, the map that was being
// added to is unchanged, and the trie stays valid. Destruction and clear() never
// throw and never recurse.
//
// Not thread-safe: a trie must not be used from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumindar {

// A map number: 0 for none (a leaf), else one more than the map's place.
using MapNumber = std::uint32_t;

class ChildMap;

class TrieNode {
public:
    // The component under which the parent holds this node; empty for the root
    // and for an empty slot.
    std::string_view name() const noexcept {
        return {name_length_ <= sizeof name_ ? name_.bytes : name_.pointer, name_length_};
    }
    // This node's map of children, or 0 for a leaf.
    MapNumber children() const noexcept { return children_; }

private:
    friend class PathTrie;
    friend class ChildMap;

    union Name {
        const char* pointer;  // into the trie's name arena
        char bytes[sizeof(const char*)];
    } name_ = {nullptr};
    std::uint32_t name_length_ = 0;  // 0 marks an empty slot
    std::uint32_t tag_ = 0;          // 32 bits of the name's hash: its low bits pick the slot
    MapNumber children_ = 0;
};

// The children of one node: a power-of-two table of slots, linear probing, at
// most 7/8 full; it doubles when it would go beyond.
class ChildMap {
public:
    std::uint32_t size() const noexcept { return size_; }
    // The number of slots; it changes exactly when the map is rebuilt, which is
    // what tells an iterator that its place in the map is stale.
    std::uint32_t capacity() const noexcept { return capacity_; }
    bool occupied(std::uint32_t slot) const noexcept { return slots_[slot].name_length_ != 0; }
    const TrieNode& at(std::uint32_t slot) const noexcept { return slots_[slot]; }
    // The first occupied slot at or after `slot`, or capacity() if there is none.
    std::uint32_t next_occupied(std::uint32_t slot) const noexcept {
        while (slot < capacity_ && !occupied(slot)) {
            ++slot;
        }
        return slot;
    }

private:
    friend class PathTrie;

    std::unique_ptr<TrieNode[]> slots_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

class PathTrie {
public:
    PathTrie() = default;
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;

    // Adds the nodes that `path` implies; `path` is only read during the call.
    // Throws std::bad_alloc or std::length_error; the nodes created before stay.
    void insert(std::string_view path);

    // insert() of each path in turn. On a failure the paths before the failing
    // one are inserted, and that one as far as insert() got.
    void insert_many(std::span<const std::string_view> paths);

    // insert() of every record of `data`: the stretches between occurrences of
    // `separator`, where a final separator ends the last record and starts no
    // new one. Returns the number of records, empty ones included. Fails as
    // insert_many() does.
    std::size_t insert_lines(std::string_view data, char separator);

    // Empties the trie. Every node but the root and every map is freed, so every
    // reference to them becomes invalid; generation() then changes, which is how
    // a PathTrieIterator notices. Never throws.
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
    std::size_t count_unique_paths() const noexcept { return size_; }

    // The size of join_unique_paths()'s result: every stored path and one
    // separator after each.
    std::size_t joined_size() const noexcept { return path_bytes_ + size_; }

    // Writes every stored path, in the order of get_all_unique_paths(), each
    // followed by `separator`, to `out`, which must have room for joined_size()
    // bytes. Only reads the trie; throws std::bad_alloc for its path buffer.
    void join_unique_paths(char separator, char* out) const;

    const TrieNode& root() const noexcept { return root_; }
    // The map numbered `number` (not 0). A reference to it stays valid until the
    // next insert() or clear().
    const ChildMap& map(MapNumber number) const noexcept { return maps_[number - 1]; }

    // Counts the calls of clear(): while it stays the same, every map number
    // that was handed out still names the same node's map.
    std::uint64_t generation() const noexcept { return generation_; }

private:
    // The child of `parent` named `name`, created (with a copy of the name) if
    // there is none. The reference is valid until `parent`'s map is rebuilt.
    TrieNode& get_or_create_child(TrieNode& parent, std::string_view name);
    void store_name(TrieNode& node, std::string_view name);

    TrieNode root_;
    std::vector<ChildMap> maps_;
    std::size_t size_ = 0;
    std::size_t path_bytes_ = 0;  // the lengths of all stored paths, summed
    // Name bytes of more than 8, in blocks that never move; not terminated.
    std::vector<std::unique_ptr<char[]>> name_blocks_;
    char* name_free_ = nullptr;  // the unused end of the newest block
    std::size_t name_free_size_ = 0;
    std::uint64_t generation_ = 0;

    // The node reached after each piece of the previous insertion, with the end
    // of that piece in `last_path_`. A new path that begins with the same bytes,
    // up to a separator or its own end, reaches the same nodes, so insert()
    // starts after the longest such piece. The nodes are ancestors of whatever
    // the previous insertion added, so no map holding them has been rebuilt
    // since. Valid only if `chain_valid_`.
    struct ChainStep {
        std::size_t end;
        TrieNode* node;
        std::size_t path_length;  // of the node's stored path
    };
    std::string last_path_;
    std::vector<ChainStep> last_chain_;
    bool chain_valid_ = false;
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
    if (root_.children_ != 0) {
        levels.push_back({&map(root_.children_), 0, 0});
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        buffer.resize(level.path_length);
        const ChildMap& children = *level.children;
        level.slot = children.next_occupied(level.slot);
        if (level.slot == children.capacity_) {
            levels.pop_back();
            continue;
        }
        const TrieNode& child = children.at(level.slot++);
        if (!buffer.empty() && buffer.back() != '/') {
            buffer += '/';
        }
        buffer += child.name();
        visit(std::string_view(buffer));
        if (child.children_ != 0) {
            levels.push_back({&map(child.children_), 0, buffer.size()});
        }
    }
}

}  // namespace lumindar
