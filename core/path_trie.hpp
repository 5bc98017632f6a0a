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
// This unit fills and empties the trie: insertion one path at a time, in
// bulk and gathered into batches, and clear(). The nodes and the order of
// their tables are child_table.hpp's; the trie is read by listing.hpp (every
// path, listed or joined), path_trie_iterator.hpp (a lazy walk),
// sorted_listing.hpp (sorted input and the merge of sorted listings) and
// hash_split.hpp (the paths in buckets by CRC-32).
//
// Failures: running out of memory throws std::bad_alloc, a name of 4 GiB or
// more std::length_error. Nothing is rolled back: the nodes an insertion
// created before a failure stay, the table that was being added to has the
// same children as before (perhaps in more slots), and the trie stays valid.
// Destruction and clear() never throw and never recurse.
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

#include "child_table.hpp"
#include "name_hash.hpp"
#include "path_batch.hpp"

namespace lumindar {

class PathTrie {
public:
    // An empty trie under a key of its own from the operating system's random
    // source. Throws std::system_error if there is none.
    PathTrie();
    // When gather() holds paths back: once the trie has 2^from_nodes_log2
    // nodes, unless its paths come grouped by directory as in a sorted
    // listing, and unless reads came fewer than 2^reads_apart_log2
    // insertions apart; in batches of up to max(2^min_paths_log2, nodes >>
    // nodes_per_path_log2) paths.
    struct GatherPolicy {
        std::uint8_t from_nodes_log2;
        std::uint8_t min_paths_log2;
        std::uint8_t nodes_per_path_log2;
        std::uint8_t reads_apart_log2;
    };
    // A trie that fits in the caches costs about the same in any order, and
    // a batch pays once it is large beside the number of directories; at a
    // quarter of the trie's nodes, its copies cost about 20 bytes a node. A
    // batch smaller than PathBatch::min_paths is placed as it came, so reads
    // closer than that would only add the copies.
    static constexpr GatherPolicy default_gather_policy = {16, 12, 2, 12};

    // An empty trie under `key`: tries made with one key order every table
    // alike, which tests and benchmarks want. Whoever knows a trie's key can
    // compute names that collide in it; the other constructor is for data.
    explicit PathTrie(HashKey key, GatherPolicy gather_policy = default_gather_policy);
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;

    // Adds the nodes that `path` implies; `path` is only read during the call.
    // Throws std::bad_alloc or std::length_error; the nodes created before stay.
    void insert(std::string_view path);

    // insert() of `path` now or later: a large trie keeps a copy of it in a
    // batch of such paths, which it places (inserts, grouped as insert_many()
    // groups) once the batch is full or when place_gathered() is called. The
    // gathered paths are not in the trie until then: nothing that reads the
    // trie sees them before, so a reader calls place_gathered() first (a
    // PathTrieIterator does at each step). A path of more than
    // PendingPaths::block_bytes bytes goes in at once. Throws std::bad_alloc
    // if the batch cannot hold the path, which is then not in the trie or the
    // batch; and whatever placing a full batch throws, which leaves `path`
    // out and the batch as place_gathered() leaves it.
    void gather(std::string_view path);

    // Inserts every gathered path, as a reader calls it before it reads. On a
    // failure (std::bad_alloc, std::length_error, from insert()) the paths
    // that went in leave the batch and the others stay in it, the failing
    // one too, as far as insert() got with it: nothing is lost, and calling
    // again carries on.
    //
    // Reads that come between insertions, fewer than 2^reads_apart_log2
    // apart (GatherPolicy), would place a batch too small to group at each
    // read: gather() then inserts at once, until that many insertions come
    // without a read.
    void place_gathered() {
        if (gathered_since_read_ < (std::size_t{1} << gather_policy_.reads_apart_log2)) {
            reads_interleave_ = true;
        }
        gathered_since_read_ = 0;
        if (has_gathered()) {
            place_batch();
        }
    }
    bool has_gathered() const noexcept { return pending_ != nullptr && !pending_->empty(); }

    // insert() of every path, in batches of at most bulk_batch_paths paths
    // and bulk_batch_bytes bytes, each put in an order that costs about what
    // a sorted listing costs (path_batch.hpp); the trie afterwards is the one
    // that inserting them in turn makes. On a failure the paths before the
    // failing one are inserted; so may be later ones of its batch, and the
    // failing one as far as insert() got. The scratch of a batch is freed on
    // return.
    void insert_many(std::span<const std::string_view> paths);

    // insert_many() of every record of `data`: the stretches between
    // occurrences of `separator`, where a final separator ends the last
    // record and starts no new one. Returns the number of records, empty ones
    // included.
    std::size_t insert_lines(std::string_view data, char separator);

    // Paths built a component at a time along a branch of nodes that stays
    // between calls, for copying another trie's nodes in without spelling
    // each path out again: cut_branch(depth) keeps the branch's first `depth`
    // nodes (at most its length), and grow_branch(name) adds or finds the
    // child `name` of the branch's last node (of the root, on an empty
    // branch) and puts it last. `name` is a component as a trie stores one:
    // not empty, not ".", no '/', but "/" as the first. Any other change to
    // the tables, and clear(), empty the branch, for they may move its nodes. Throws as
    // insert() does; after a failed grow_branch() the branch may be empty.
    void cut_branch(std::size_t depth) noexcept {
        branch_.resize(branch_version_ == tables_.version() ? std::min(depth, branch_.size()) : 0);
    }
    void grow_branch(std::string_view name);

    // A batch's bounds. Larger batches hold more paths of each directory, and
    // so cost less a path; the scratch of one is about 20 bytes a path and
    // its bytes (path_batch.hpp), and insert_lines() adds 16 bytes a record:
    // at most about 400 MiB, whatever the input.
    static constexpr std::size_t bulk_batch_paths = std::size_t{1} << 22;
    static constexpr std::size_t bulk_batch_bytes = std::size_t{256} << 20;

    // Empties the trie, gathered paths included, and gives back its memory: every node but the root and
    // every table and name block is freed, so every reference to them becomes
    // invalid; generation() then changes, which is how a PathTrieIterator
    // notices. The trie takes the next key (next_hash_key), so that no order
    // listed before can be the order of a table after. Never throws.
    void clear() noexcept;

    // The number of stored paths, that is of nodes below the root.
    std::size_t count_unique_paths() const noexcept { return tables_.size(); }

    // Whether the path that `path` names once split as insert() splits it
    // (empty pieces and "." dropped, a leading '/' the root component) is
    // stored; false for a path of no components. Gathered paths are not
    // seen (place_gathered() first). A lookup a component, no walk.
    bool contains(std::string_view path) const noexcept;

    // The size of a joined listing (listing.hpp): every stored path and one
    // separator after each.
    std::size_t joined_size() const noexcept { return path_bytes_ + tables_.size(); }

    const TrieNode& root() const noexcept { return root_; }

    // The salt of the root's table.
    static constexpr std::uint64_t root_salt = 0;
    // The hash of a child named `name` in a table with `salt`: its top
    // name_hash_bits order the child among its siblings, and the whole is the
    // salt of the child's own table.
    std::uint64_t name_hash(std::uint64_t salt, std::string_view name) const noexcept {
        return salted_hash(hash_key_, salt, name);
    }
    // The key by which a child named `name` is ordered in a table with `salt`.
    NameKey key_of(std::uint64_t salt, std::string_view name) const noexcept {
        return {static_cast<std::uint32_t>(name_hash(salt, name) >> (64 - name_hash_bits)), name};
    }

    // Counts the calls of clear(): while it stays the same, no node has been freed.
    std::uint64_t generation() const noexcept { return generation_; }
    // Counts the changes to any table: while it stays the same, every reference
    // to a node and every slot number is still valid (child_table.hpp).
    std::uint64_t version() const noexcept { return tables_.version(); }

private:
    // Inserts `paths` a batch at a time with `batch`.
    void insert_batches(std::span<const std::string_view> paths, PathBatch& batch);
    // Inserts the paths of a grouped batch, keeping insert_many()'s rule for
    // a failure.
    void insert_batch(const std::span<const std::string_view> paths, PathBatch& batch);
    // Inserts the paths of `batch` in its order; on a failure, marks those
    // that went in (PathBatch::mark_placed) and passes it on.
    void insert_grouped(PathBatch& batch);
    // place_gathered() without counting as a read: for a full batch.
    void place_batch();

    HashKey hash_key_;
    // The paths gather() holds back; made by the first of them.
    std::unique_ptr<PendingPaths> pending_;
    GatherPolicy gather_policy_;
    // How the paths given to gather() have come lately: up by one for each
    // that has the directory of the one before, down by one for each that
    // has not, within [-grouping_bound, grouping_bound]. From 0 up they come
    // grouped, and go in at once.
    std::int8_t grouping_ = 0;
    static constexpr std::int8_t grouping_bound = 8;
    // Whether the last path given to gather() is the last one in pending_.
    bool last_gathered_ = false;
    // The calls of gather() since the last read (place_gathered()), up to
    // 2^reads_apart_log2, and whether reads came closer than that: then
    // gather() inserts at once.
    std::size_t gathered_since_read_ = 0;
    bool reads_interleave_ = false;
    // All memory of the tables and of the names longer than 8 bytes,
    // released as a whole by clear().
    ChildTables tables_;
    TrieNode root_;
    std::size_t path_bytes_ = 0;  // the lengths of all stored paths, summed
    std::uint64_t generation_ = 0;

    // The node reached after each piece of the previous insertion, with the
    // end of that piece in `last_path_`. A new path that begins with the same
    // bytes, up to a separator or its own end, reaches the same nodes, so
    // insert() starts after the longest such piece. Each node is in the table
    // of the one before it, which no insertion since has changed; the first
    // is in the root's. Valid only if `chain_valid_`. Only paths of at most
    // remembered_path_limit bytes are remembered, so 32 bits hold the ends
    // and the lengths.
    struct ChainStep {
        TrieNode* node;
        std::uint64_t salt;  // of the node's table
        std::uint32_t end;
        std::uint32_t path_length;  // of the node's stored path
    };
    // A longer path is not remembered for the next insertion: sharing its
    // beginning saves little, and keeping it would hold its size in memory.
    static constexpr std::size_t remembered_path_limit = 64 * 1024;
    std::string last_path_;
    std::vector<ChainStep> last_chain_;
    bool chain_valid_ = false;
    // Whether the last insertion followed the chain through every piece but
    // its last: it had the directory of the one before.
    bool shared_directory_ = false;

    // Of grow_branch(): each node is in the table of the one before it (the
    // first in the root's), which nothing but grow_branch() has changed since.
    struct BranchStep {
        TrieNode* node;
        std::uint64_t salt;  // of the node's own table
        std::size_t path_length;  // of the node's stored path
        bool bare;  // whether no '/' follows the node's path (the root component's)
    };
    std::vector<BranchStep> branch_;
    // The tables' version when the branch was last grown: a branch of an
    // older version may hold nodes that moved since, and counts as empty.
    std::uint64_t branch_version_ = 0;
};

}  // namespace lumindar
