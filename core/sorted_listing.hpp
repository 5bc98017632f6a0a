// Listings sorted bytewise, and the keys of sorted input: the side of the
// range merge, where partitions of a listing sorted across them are merged
// from their edges alone, and of the merge of sorted listings into one.
//
// A key in normal form is spelled as the trie lists the path it names: not
// empty, no empty piece, no "." piece, no trailing '/' except in the key "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "path_trie.hpp"

namespace lumindar {

// Writes every record of `runs` once, each followed by `separator`, in
// bytewise order, to `out`, which must have room for the runs' total size.
// Each run is a listing in bytewise order (as join_paths() and
// join_unique_paths_by_hash() write it when sorting), split at `separator` as
// PathTrie::insert_lines() splits it; empty records are skipped. A record is
// written unless it equals the one written before it, so a record in several
// runs comes once. Returns the number of bytes written. The runs are only
// read; throws std::bad_alloc for its heap of runs, before writing anything.
std::size_t merge_sorted_listings(std::span<const std::string_view> runs, char separator, char* out);

// The number of records that merge_sorted_listings() writes for `runs`,
// found in the same pass without writing them. Throws std::bad_alloc for its
// heap of runs.
std::size_t count_merged_listings(std::span<const std::string_view> runs, char separator);

// The promise of sorted input, checked key by key: every key in normal form
// (spelled as the trie lists it: not empty, no empty piece, no "." piece, no
// trailing '/' except in the key "/"), and none sorting bytewise before the
// key taken before it (equal keys may follow each other).
//
// Of the keys taken it keeps what a merge of sorted runs needs: the first and
// the last, and their edges, the paths that the keys imply and that are byte
// prefixes of the first or of the last key, as lengths of those prefixes.
// Every path that a key in normal form implies is one of its prefixes that ends
// at a component's end, so an edge holds the ends of its key's components and
// those of other keys that share the key's bytes up to there: "a/b" is in the
// edge of the last key "a/b-x" if the key "a/b" came before it. Each key
// costs time in proportion to its length, and an edge holds at most one
// length per byte of its key.
//
// Keeps views: the keys taken and the one refused must stay readable while
// the object is used.
class SortedKeys {
public:
    enum class Problem : std::uint8_t { none, not_normal, unsorted };

    // Takes `key` if it keeps the promise. Otherwise keeps it as refused(),
    // with the reason, and refuses it and every key after it.
    bool take(std::string_view key);

    std::size_t taken() const noexcept { return taken_; }
    Problem problem() const noexcept { return problem_; }
    std::string_view refused() const noexcept { return refused_; }
    // The first and the last key taken; empty while none is.
    std::string_view first() const noexcept { return first_; }
    std::string_view last() const noexcept { return last_; }
    // The lengths n, increasing, of the prefixes of first() (of last()) that
    // are paths the keys taken imply.
    std::vector<std::size_t> first_edge() const;
    const std::vector<std::size_t>& last_edge() const noexcept { return last_edge_; }

private:
    std::size_t taken_ = 0;
    Problem problem_ = Problem::none;
    std::string_view first_;
    std::string_view last_;
    std::string_view refused_;
    // The length of the longest prefix that first() shares with every key taken.
    std::size_t first_shared_ = 0;
    // The ends of the components of first(), increasing.
    std::vector<std::size_t> first_ends_;
    // The other lengths of first_edge(), decreasing: where a later key has a
    // component end at the last byte it shares with first().
    std::vector<std::size_t> first_others_;
    std::vector<std::size_t> last_edge_;
};

// trie.insert() of `key` if `keys` takes it (SortedKeys::take), so that the
// promise of sorted input is checked in the same pass. Returns whether
// `keys` took it. Fails as insert() does, after `keys` took the key.
bool insert_sorted(PathTrie& trie, std::string_view key, SortedKeys& keys);

// insert_sorted() of every record of `data`, split as
// PathTrie::insert_lines() splits it, up to the first that `keys` refuses.
// Returns the number of records inserted. `data` must stay readable while
// `keys` is used.
std::size_t insert_sorted_lines(PathTrie& trie, std::string_view data, char separator, SortedKeys& keys);

// join_unique_paths() (listing.hpp) without the stored paths that are byte
// prefixes of `key`, the paths that the partition before this one may hold
// too; `out` must have room for trie.joined_size() bytes. Returns the number
// of bytes written. Only reads the trie.
std::size_t join_unique_paths_except_prefixes(const PathTrie& trie, std::string_view key, char separator, char* out);

}  // namespace lumindar
