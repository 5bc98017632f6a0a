// The split of a trie's tables among several jobs: every table (the children
// of one node) belongs to exactly one job, picked by a keyed hash of the
// node's path, so that the same directory belongs to the same job in every
// trie of one split.
//
// The hash of a path is chained over its components, as the tables' salts
// are (name_hash.hpp): the root's is 0 and a child's is SipHash-1-3 of its
// name under the split's key and its parent's hash. A walk thus finds each
// table's owner at the cost of one name, however deep the table lies, and
// the split's key is secret to it (a random draw), so that no listing can
// send every directory to one job.
#pragma once

#include <cstdint>
#include <string_view>

#include "name_hash.hpp"

namespace lumindar {

struct TableSplit {
    HashKey key;
    std::uint32_t jobs = 1;  // at least 1

    // A node's place in the split: the hash of its path's first components,
    // at most owned_depth of them, and their number.
    struct Place {
        std::uint64_t hash = 0;
        std::uint32_t depth = 0;
    };
    // Below this depth every table is its ancestor's at this depth: a deep
    // branch lies in one trie, not in every trie that owns one of its tables
    // (a chain of 500,000 directories would lie in all of them).
    static constexpr std::uint32_t owned_depth = 48;

    static constexpr Place root() noexcept { return {}; }
    Place child(Place parent, std::string_view name) const noexcept {
        if (jobs == 1 || parent.depth == owned_depth) {
            return parent;
        }
        return {salted_hash(key, parent.hash, name), parent.depth + 1};
    }
    // The job, below `jobs`, that owns the table of the node at `place`.
    std::uint32_t owner(Place place) const noexcept {
        // The high word of hash * jobs: the hash's share of [0, jobs).
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(place.hash) * jobs) >> 64);
    }
};

// The tables of one job of a split, as walk_listing() takes a choice of
// tables: a state per node (its place), and whether its children are listed.
struct OwnedTables {
    TableSplit split;
    std::uint32_t job = 0;

    using State = TableSplit::Place;
    State root() const noexcept { return TableSplit::root(); }
    State child(State parent, std::string_view name) const noexcept { return split.child(parent, name); }
    bool lists(State node) const noexcept { return split.owner(node) == job; }
};

}  // namespace lumindar
