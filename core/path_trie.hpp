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
// Invariants of the tree:
//  - No key is empty or ".", and no key holds '/' except the root component "/",
//    which stands only in the root's map.
//  - Every map entry owns exactly one child; ownership runs strictly downward.
//  - Nodes are never moved or removed one by one: a node stays where it is until
//    clear() or the trie's destruction frees it.
//
// Children are enumerated in their map's own order, which is neither sorted nor
// the order of insertion. It stays the same while a map is unchanged; adding an
// entry may change it. Nothing here sorts.
//
// Failures: running out of memory throws std::bad_alloc, a container's length
// limit std::length_error. Nothing is rolled back: the nodes an insertion created
// before a failure stay, and the trie stays valid. Destruction never throws and
// never recurses on the depth of the tree.
//
// Not thread-safe: a trie must not be used from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumindar {

// Lets a map be searched with a std::string_view, without building a key string.
struct ComponentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view component) const noexcept {
        return std::hash<std::string_view>{}(component);
    }
};

class TrieNode {
public:
    // Keys are exact byte strings; each entry owns its child. The maximum load
    // factor is the standard default of 1.0, and a new map reserves no buckets.
    using ChildMap = std::unordered_map<std::string, std::unique_ptr<TrieNode>,
                                        ComponentHash, std::equal_to<>>;

    TrieNode() = default;
    TrieNode(const TrieNode&) = delete;
    TrieNode& operator=(const TrieNode&) = delete;

    // Frees the whole subtree, iteratively, without throwing.
    ~TrieNode();

    // Returns the child held under `component`, creating an empty one if there is
    // none. Finding an existing child changes nothing, not even the map's order.
    // Adding one may rehash this map, which invalidates iterators into it (never
    // references to nodes). Throws std::bad_alloc; the map is then unchanged.
    TrieNode& get_or_create_child(std::string_view component);

    // Read by the listing and the iterator; only get_or_create_child adds entries.
    ChildMap children;
};

class PathTrie {
public:
    PathTrie() = default;
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;

    // Adds the nodes that `path` implies; `path` is only read during the call.
    // Throws std::bad_alloc; the nodes created before it stay.
    void insert(std::string_view path);

    // Empties the trie. Every node is freed, so every reference to a node and
    // every iterator into a map of this trie becomes invalid; generation() then
    // changes, which is how a PathTrieIterator notices. Never throws.
    void clear() noexcept;

    // Every stored path once, in pre-order, each spelled as its components joined
    // with '/' (no '/' after the root component). The caller owns the result.
    // Only reads the trie. On a failure no partial result escapes.
    std::vector<std::string> get_all_unique_paths() const;

    // The root node, which stands for no path and exists for the trie's lifetime.
    const TrieNode& root() const noexcept { return root_; }

    // Counts the calls of clear(): while it stays the same, every node that was
    // reachable before is still alive and in place.
    std::uint64_t generation() const noexcept { return generation_; }

private:
    // Appends the paths of all nodes below `node` to `result`, in pre-order.
    // `buffer` holds the path of `node` and is left as it was found.
    static void collect_paths(const TrieNode& node, std::string& buffer,
                              std::vector<std::string>& result);

    TrieNode root_;
    std::uint64_t generation_ = 0;
};

}  // namespace lumindar
