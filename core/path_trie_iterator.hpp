// PathTrieIterator: the lazy, pre-order walk over the paths of one PathTrie.
//
// Each next() returns the path of one more node, in the order of
// PathTrie::get_all_unique_paths(), and throws pybind11::stop_iteration once
// every node below the root has been visited (and on every call after that).
// Paths are spelled by the listing's join rule, except that a component ".."
// is resolved against its parent's path: the parent's path cut at its last '/',
// or "/" when that '/' is the first byte or there is none. The children of a
// ".." node are joined to the resolved path, so a path can come back twice.
//
//   trie of "/a/../b":   "/" -> "a" -> ".." -> "b"
//   listing:             "/", "/a", "/a/..", "/a/../b"
//   iterator:            "/", "/a", "/",     "/b"
//
// Ownership: the iterator owns its frames and their path strings; it refers to
// the trie and its maps without owning them. The PathTrie must outlive it.
//
// Changes to the trie while an iterator is in progress:
//  - PathTrie::clear() ends the walk. The next step sees the changed generation,
//    drops its frames without touching the freed nodes and signals the end, as
//    does every later step, even after the trie is refilled.
//  - PathTrie::insert() never breaks the walk: a frame names its map by number,
//    which stays valid, and reads the map anew at each step. A frame notices
//    that its map was rebuilt (which moves and reorders its nodes) by the map's
//    capacity, and then resumes after the same number of entries in the map's
//    new order. The walk goes on, yields only paths of nodes that exist and
//    ends; in a map that was rebuilt it may skip or repeat siblings, and nodes
//    added behind the walk's position are not visited. A trie left unchanged is
//    walked exactly.
//
// Failures: std::bad_alloc while a path is built or stored, or the stack grows.
// The walk has already moved past that child, so its path and subtree are
// skipped and the next step carries on with its next sibling.
//
// Not thread-safe, like the trie it walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "path_trie.hpp"

namespace lumindar {

// One node whose children are being walked.
struct IteratorFrame {
    MapNumber children;     // the node's map
    std::uint32_t cursor;   // the slot of the map to look at next
    std::uint32_t end;      // the map's capacity while `cursor` is valid
    std::string path;       // the node's path as the iterator spells it; empty for the root
    std::uint32_t visited;  // entries taken so far
};

class PathTrieIterator {
public:
    // Starts before the first path of `trie`; does constant work.
    explicit PathTrieIterator(const PathTrie& trie);

    // A copy has its own frames over the same nodes and yields the rest of the
    // sequence from the point of copying, independently of the original.
    PathTrieIterator(const PathTrieIterator&) = default;
    PathTrieIterator& operator=(const PathTrieIterator&) = default;
    // The moved-from iterator is left exhausted.
    PathTrieIterator(PathTrieIterator&& other) noexcept;
    PathTrieIterator& operator=(PathTrieIterator&& other) noexcept;

    // Returns the next path; the caller owns it. Throws pybind11::stop_iteration
    // (with an empty message) at the end, std::bad_alloc as described above.
    std::string next();

    // The same step, returning the path as a view into the iterator's own
    // buffer, valid until the next step or the iterator's destruction; no string
    // is allocated per step.
    std::string_view advance();

    PathTrieIterator& iter() noexcept { return *this; }

private:
    // One step; the path also goes to `*copy` unless `copy` is null.
    std::string_view step(std::string* copy);

    // Pushes a frame for `node` with a copy of `path`, unless `node` is a leaf.
    void push_frame(const TrieNode& node, const std::string& path);

    // Bottom frame: the root; each frame above it: the child most recently taken
    // from the frame below. Empty once the walk is over.
    std::vector<IteratorFrame> stack_;
    const PathTrie* trie_;
    std::uint64_t generation_;  // of the trie when the walk began
    std::string current_;       // the path of the last step
};

}  // namespace lumindar
