// PathTrieIterator: the lazy, pre-order walk over the paths of one PathTrie.
//
// Each next() returns the path of one more node, in the order of
// get_all_unique_paths() (listing.hpp), and throws pybind11::stop_iteration once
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
// Ownership: the iterator owns its frames and its two byte buffers; it refers
// to the trie and its nodes without owning them. The PathTrie must outlive it.
//
// Changes to the trie while an iterator is in progress:
//  - PathTrie::clear() ends the walk. The next step sees the changed generation,
//    drops its frames without touching the freed nodes and signals the end, as
//    does every later step, even after the trie is refilled.
//  - PathTrie::insert() never breaks the walk, and the walk stays exact. Each
//    frame keeps the name and hash of the last child it took; a table's
//    children are sorted by (hash, name), and an insertion puts a new child
//    among them without reordering the others (child_table.hpp). A step reads
//    the top frame's table only; if that table changed since the frame last
//    looked (its TableHeader::changed is newer), the frame finds its table
//    again through the frame below (whose last child is its node), checked
//    the same way, and its place by that name. An insertion changes one table
//    on the walk's branch at most, so a step after it costs what it costs
//    without, however deep the walk. A node is entered (its table read) only
//    at the step after the one that yielded it, so what was inserted below it
//    in between is walked too. So, for a walk during which only insert()
//    changes the trie:
//      1. every node present when the walk started is visited exactly once;
//      2. a node added during the walk is visited at most once: if it sorts
//         after the place of the walk in its parent's table, or lies below a
//         node not yet visited, it comes; otherwise it does not;
//      3. no node is visited twice, so a walk takes at most as many steps as
//         the trie has nodes when it ends;
//      4. the walk stays pre-order: a node comes before every node below it;
//      5. a node added below the node just yielded, before the next step, is
//         visited exactly once, whether or not that node had children when it
//         was yielded. The place of the walk in the table of a node it has
//         yielded but not yet left (the node just yielded, or one whose
//         subtree it is in) is after the last child it took there, before the
//         first if it took none: a node added there comes if it sorts after
//         that place (2).
//    A trie left unchanged is walked exactly as it is listed.
//
// Memory: one frame per node with children on the current branch, one buffer
// holding the current path (every frame's path is a prefix of it), and one
// holding what each ".." node with children cut from its parent's path, which
// is needed to restore that path: in all, linear in the depth of the trie and
// the length of its longest path.
//
// Paths gathered by PathTrie::gather() count as inserted when gather() was
// called: the constructor and each step place them first, and a failure
// there (std::bad_alloc) leaves the walk where it was, to carry on at the
// next step.
//
// Failures: std::bad_alloc while a path is built or while room is made for
// entering the child at the next step. The walk has already moved past that
// child, so its path and subtree are skipped and the next step carries on
// with its next sibling. Entering a node needs no memory: the step that
// yielded it made the room.
//
// Not thread-safe, like the trie it walks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path_trie.hpp"

namespace lumindar {

// One node whose children are being walked.
struct IteratorFrame {
    // The node's table, where it starts and how many of its slots the walk has
    // passed: valid while the table's memory has changed no later than
    // `checked`, the trie's version when the frame last looked.
    ChildTable children;
    std::uint32_t start;
    std::uint32_t passed;
    std::uint64_t checked;
    // The child taken last, or an empty name before the first: what the place
    // in the table is found again by.
    NodeName last;
    // The length of the node's path, a prefix of the iterator's path buffer.
    std::size_t path_length;
    // For a ".." node: how much of its parent's path it kept, and how many
    // bytes that it cut off lie at the end of the iterator's saved buffer.
    // `kept` is not_dot_dot for any other node.
    std::size_t kept;
    std::size_t saved;
};

class PathTrieIterator {
public:
    // Starts before the first path of `trie`, once the paths it gathered are
    // placed; throws what PathTrie::place_gathered() throws. Apart from that
    // placing, does constant work.
    explicit PathTrieIterator(PathTrie& trie);

    // A copy has its own frames over the same nodes and yields the rest of the
    // sequence from the point of copying, independently of the original.
    PathTrieIterator(const PathTrieIterator& other);
    PathTrieIterator& operator=(const PathTrieIterator& other);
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

    // advance() without the exception: the path, or nothing at the end.
    std::optional<std::string_view> try_advance();

    PathTrieIterator& iter() noexcept { return *this; }

    static constexpr std::size_t not_dot_dot = static_cast<std::size_t>(-1);

private:
    // One step, or nothing at the end; the path also goes to `*copy` unless
    // `copy` is null.
    std::optional<std::string_view> step(std::string* copy);

    // Notes a change of the trie since the last step: every frame may then
    // be stale until checked.
    void note_changes() noexcept;
    // Makes the top frame's table and place valid, and those of the frames
    // below it that this needs, after the trie changed.
    void check_top() noexcept {
        if (stack_.size() - 1 < unsure_) {
            find_top();
        }
    }
    // check_top() of a top frame that may not be current.
    void find_top() noexcept;
    // Whether the frame's table and place are still valid.
    bool is_current(const IteratorFrame& frame) const noexcept { return frame.children.changed() <= frame.checked; }

    // Makes room on the stack for one more frame.
    void make_room_for_frame() {
        if (stack_.size() == stack_.capacity()) {
            stack_.reserve(std::max<std::size_t>(8, 2 * stack_.capacity()));
        }
    }
    // Makes the room that enter_last() can need.
    void make_room_to_enter_last();
    bool last_is_dot_dot() const noexcept;
    // Pushes a frame for the top frame's last child if it has children now.
    void enter_last() noexcept;
    // Pushes a frame for `node`, whose path is the whole path buffer, unless
    // `node` is a leaf. Room for it must have been made.
    void push_frame(const TrieNode& node, std::size_t kept, std::size_t saved) noexcept;
    // Removes the top frame, restoring its parent's path if it is a ".." node.
    void pop_frame() noexcept;

    // Bottom frame: the root; each frame above it: the child most recently taken
    // from the frame below. Empty once the walk is over.
    std::vector<IteratorFrame> stack_;
    // Not const: each step first places what the trie gathered since, so
    // that the walk sees every insertion made before it.
    PathTrie* trie_;
    std::uint64_t generation_;  // of the trie when the walk began
    // The frames from unsure_ up are current at the trie's version
    // sure_version_; those below may not be, and are checked when reached. A
    // walk of an unchanged trie checks no table.
    std::uint64_t sure_version_;
    std::size_t unsure_ = 0;
    // The path of the last step's node, or of the top frame's node; each
    // frame's path is a prefix of it. Its capacity never shrinks, so restoring
    // a path that it once held needs no memory.
    std::string path_;
    std::string saved_;  // what ".." nodes with frames cut off, the topmost last
    // The top frame's last child was yielded and is entered at the next step.
    bool entering_ = false;
};

}  // namespace lumindar
