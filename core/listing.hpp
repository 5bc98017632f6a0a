// Readers of a whole trie: every stored path once, in pre-order, each spelled
// as its components joined with '/' (no '/' after the root component), as a
// list, joined into one buffer, or sorted and sifted as it is joined.
//
// Every reader only reads the trie, and the trie must not change while one
// runs (a PathTrieIterator, path_trie_iterator.hpp, is the walk that may be
// interleaved with insertions). Paths gathered by PathTrie::gather() are not
// seen: a caller places them first. Readers never recurse: a walk keeps its
// own stack, one level per node on the current branch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "child_table.hpp"
#include "path_trie.hpp"

namespace lumindar {

// Every stored path, in pre-order. The caller owns the result. On a failure
// no partial result escapes.
std::vector<std::string> get_all_unique_paths(const PathTrie& trie);

// Calls `visit(std::string_view path)` for every stored path, in the order of
// get_all_unique_paths(). The view is valid during the call only; `visit`
// must not change the trie. Whatever `visit` throws is passed on.
template <typename Visit>
void for_each_path(const PathTrie& trie, Visit&& visit);

// Writes every stored path, in the order of get_all_unique_paths(), each
// followed by `separator`, to `out`, which must have room for
// trie.joined_size() bytes. Throws std::bad_alloc for its path buffer.
void join_unique_paths(const PathTrie& trie, char separator, char* out);

// Writes stored paths as join_unique_paths() does, to `out`, which must have
// room for trie.joined_size() bytes: in bytewise order (as LC_ALL=C sort puts
// them) if `sorted`, else in the order of get_all_unique_paths(); and if
// `directories_only`, only those that have a path below them. Returns the
// number of bytes written. Throws std::bad_alloc for its buffers.
std::size_t join_paths(const PathTrie& trie, char separator, bool sorted, bool directories_only, char* out);

template <typename Visit>
void for_each_path(const PathTrie& trie, Visit&& visit) {
    // One level for each node on the current branch whose children are being
    // visited; `path_length` is the length of that node's path in `buffer`, so
    // cutting the buffer back to it undoes whatever the last child appended.
    struct Level {
        ChildTable children;
        std::uint32_t start;
        std::uint32_t passed;  // slots visited from `start` on
        std::size_t path_length;
    };
    std::string buffer;
    buffer.reserve(4096);
    std::vector<Level> levels;
    if (trie.root().has_children()) {
        levels.push_back({trie.root().children(), trie.root().children().start(), 0, 0});
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        const std::uint32_t slot = level.children.next_in_order(level.start, level.passed);
        if (slot == level.children.capacity()) {
            levels.pop_back();
            continue;
        }
        ++level.passed;
        const TrieNode& child = level.children.at(slot);
        level.children.prefetch_ahead(slot);
        buffer.resize(level.path_length);
        if (!buffer.empty() && buffer.back() != '/') {
            buffer += '/';
        }
        buffer += child.name();
        visit(std::string_view(buffer));
        if (child.has_children()) {
            levels.push_back({child.children(), child.children().start(), 0, buffer.size()});
        }
    }
}

namespace listing_internal {

// A child of a node on join_paths()'s branch: where its own path goes
// (`below` false) or where the paths below it go (`below` true).
struct JoinEntry {
    const TrieNode* node;
    bool below;
};

// Bytewise, a child's path sorts as its name, and the paths below it as its
// name and a '/': a sibling whose name is this one's and a byte below '/' more
// ("a-b" beside "a") comes between the two. No name holds '/' but the root
// component, whose siblings all differ from it in their first byte, so the
// byte after the shorter name decides.
inline bool bytewise_before(const JoinEntry& a, const JoinEntry& b) noexcept {
    const std::string_view x = a.node->name();
    const std::string_view y = b.node->name();
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = std::memcmp(x.data(), y.data(), common); order != 0) {
        return order < 0;
    }
    const auto next = [common](std::string_view name, bool below) {
        return common < name.size() ? static_cast<int>(static_cast<unsigned char>(name[common])) : below ? '/' : -1;
    };
    return next(x, a.below) < next(y, b.below);
}

}  // namespace listing_internal

// What walk_listing() carries down the branch beside each path: nothing.
struct NoCarry {
    NoCarry extended(std::string_view) const noexcept { return {}; }
};

// Which tables' children walk_listing() lists: every table's. A choice of
// tables carries a State down the branch, from root() by child(state, name)
// for each node, and lists the children of a node whose lists(state) is true.
struct EveryTable {
    struct State {};
    State root() const noexcept { return {}; }
    State child(State, std::string_view) const noexcept { return {}; }
    bool lists(State) const noexcept { return true; }
};

// Calls `visit(path, carry)` for every stored path of the trie whose root is
// `root`, or with `directories_only` for every one with a path below it: in
// bytewise order if `sorted`, else in the order of get_all_unique_paths().
// Only the children of the nodes that `tables` lists are visited; the walk
// goes below every node alike.
// `carry` starts as `start` for the empty path of the root and is extended
// by every piece the path grows by ('/' and each name), so that each path's
// is its parent's extended over its own '/' and name (a hash of the path, say,
// at the cost of its own name only). The view is valid during the call only.
template <typename Carry, typename Visit, typename Tables = EveryTable>
void walk_listing(const TrieNode& root, bool sorted, bool directories_only, Visit&& visit, const Tables& tables = {},
                  Carry start = {}) {
    using listing_internal::JoinEntry;
    // The entries of every node on the current branch, the deepest last; a
    // level's are [first, end), of which those from `next` on are still to come.
    using TableState = typename Tables::State;
    struct Level {
        std::size_t first;
        std::size_t next;
        std::size_t path_length;
        Carry carry;  // of the path of the level's node
        TableState table;  // of the level's node
    };
    std::vector<JoinEntry> entries;
    std::vector<Level> levels;
    std::string buffer;
    const auto open = [&](const TrieNode& parent, std::size_t path_length, Carry carry, TableState table) {
        const ChildTable children = parent.children();
        const std::size_t first = entries.size();
        const std::uint32_t start = children.start();
        const bool listed = tables.lists(table);
        for (std::uint32_t passed = 0;; ++passed) {
            const std::uint32_t slot = children.next_in_order(start, passed);
            if (slot == children.capacity()) {
                break;
            }
            const TrieNode& child = children.at(slot);
            if (listed && (!directories_only || child.has_children())) {
                entries.push_back({&child, false});
            }
            if (child.has_children()) {
                entries.push_back({&child, true});
            }
        }
        if (sorted) {
            std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                      listing_internal::bytewise_before);
        }
        levels.push_back({first, first, path_length, carry, table});
    };
    if (root.has_children()) {
        open(root, 0, start, tables.root());
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == entries.size()) {
            entries.resize(level.first);
            levels.pop_back();
            continue;
        }
        const JoinEntry entry = entries[level.next++];
        Carry carry = level.carry;
        buffer.resize(level.path_length);
        if (!buffer.empty() && buffer.back() != '/') {
            buffer += '/';
            carry = carry.extended("/");
        }
        buffer += entry.node->name();
        carry = carry.extended(entry.node->name());
        if (entry.below) {
            open(*entry.node, buffer.size(), carry, tables.child(level.table, entry.node->name()));
        } else {
            visit(std::string_view(buffer), carry);
        }
    }
}

}  // namespace lumindar
