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
// Storage: a node's children are the occupied slots of its child table, an
// open-addressing hash table whose slots are the child nodes themselves; a
// node holds its table's slots, size and capacity, so that a step down the
// trie is one dependent load. A leaf has no table. Names of up to 8 bytes are
// kept in the node, longer ones in the trie's arena. All tables and names come
// from that arena, which the trie owns and frees at once in clear() and
// destruction. Invariants:
//  - No name is empty or ".", and no name holds '/' except the root
//    component "/", which stands only in the root's table.
//  - Every node but the root is in exactly one table, its parent's; no two
//    children of a node have the same name.
//  - Order: a table holds its children sorted by (hash, name), the name
//    compared bytewise, as a circular sequence: slot by slot from start()
//    round to the slot before it. A child's home slot is the top bits of its
//    hash, and it sits at or after its home, displaced only by smaller keys
//    (ordered linear probing). Because the order is that of the keys alone,
//    it does not depend on the table's capacity or on the order of insertion:
//    adding a child places it among the others and leaves their order as it
//    was, and growing a table changes no order at all.
//  - Salts: a child's hash is that of its name under the trie's key and its
//    table's salt (name_hash.hpp); the root's table has salt 0, and the table
//    of a node has the node's own 64-bit hash as its salt. A table's salt
//    never changes until clear(), so neither does its order. Two tables share
//    a salt, or two tries a key, only by a 64-bit chance, so no order of
//    names that anyone can know is the order of the table they go into, and
//    a table's cost does not depend on the order its names arrive in.
//  - Adding a child moves the children after it in its table by one slot, and
//    growing a table moves all of them: a reference to a node is valid until
//    its parent's table changes. Names in the arena never move until clear().
//  - A table that may have moved bumps version() before anything can throw:
//    growth, which also gives the old table to a free list, from which a
//    later growth takes it for any directory, and every shift within a table.
//    A walk trusts its pointers into tables while the version is the one it
//    saw; a failure that left a changed table with an old version would let
//    it walk a table given to another directory. So a new child's name is
//    copied before its table grows, and nothing after the growth throws.
//
// Children are enumerated in that order, which is neither sorted by name nor
// the order of insertion, and which differs between any two tries unless they
// are made with one key. Listing and iteration follow it; a walk that keeps
// the last (hash, name) it took can find its place again after any insertion.
//
// Failures: running out of memory throws std::bad_alloc, a name of 4 GiB or
// more std::length_error. Nothing is rolled back: the nodes an insertion
// created before a failure stay, the table that was being added to has the
// same children as before (perhaps in more slots), and the trie stays valid.
// Destruction and clear() never throw and never recurse.
//
// Not thread-safe: a trie must not be used from two threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "name_hash.hpp"
#include "path_batch.hpp"

namespace lumindar {

class TrieNode;

// The number of bits of a name's hash that a trie keeps: the rest of a node's
// 32-bit word holds the size of its children's table.
constexpr unsigned name_hash_bits = 27;

// The bytes of a name of up to 8 bytes as a word, in the form a node holds
// them in place: a name and a node's name of that size are equal exactly when
// their lengths and words are.
inline std::uint64_t short_name_word(std::string_view name) noexcept {
    std::uint64_t word = little_endian_word(name.data(), name.size());
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// The place of a name in the order of a table: its hash, then its bytes.
struct NameKey {
    std::uint32_t hash;  // name_hash_bits wide
    std::string_view name;

    friend bool operator<(const NameKey& a, const NameKey& b) noexcept {
        return a.hash != b.hash ? a.hash < b.hash : a.name < b.name;
    }
    friend bool operator==(const NameKey& a, const NameKey& b) noexcept {
        return a.hash == b.hash && a.name == b.name;
    }
};

// What a table's memory holds before its first slot (8 bytes, so that the
// slots are aligned).
struct alignas(sizeof(void*)) TableHeader {
    std::uint32_t size;  // the number of children
};

// A read-only view of a node's child table.
class ChildTable {
public:
    ChildTable() = default;
    ChildTable(const TrieNode* slots, std::uint8_t capacity_log2) noexcept
        : slots_(slots), capacity_log2_(capacity_log2) {}

    bool exists() const noexcept { return slots_ != nullptr; }
    std::uint32_t size() const noexcept { return exists() ? header()->size : 0; }
    std::uint32_t capacity() const noexcept { return std::uint32_t{1} << capacity_log2_; }
    std::uint32_t mask() const noexcept { return capacity() - 1; }
    std::uint8_t capacity_log2() const noexcept { return capacity_log2_; }
    const TrieNode* slots() const noexcept { return slots_; }

    // The home slot of a hash: its top capacity_log2 bits.
    std::uint32_t home(std::uint32_t hash) const noexcept {
        return static_cast<std::uint32_t>((std::uint64_t{hash} << capacity_log2_) >> name_hash_bits);
    }
    bool occupied(std::uint32_t slot) const noexcept;
    const TrieNode& at(std::uint32_t slot) const noexcept;

    // The slot that holds the smallest key, where an enumeration starts: the
    // first that is empty or holds a child at or after its home (the children
    // before it wrapped round from the end of the table).
    std::uint32_t start() const noexcept;

    // Where `key` is: its slot if a child has it, else the slot where it
    // belongs, the first that is empty or holds a greater key.
    struct Probe {
        std::uint32_t slot;
        bool found;
    };
    Probe probe(const NameKey& key) const noexcept;

    // The next occupied slot in the order of the keys, for an enumeration that
    // began at `start` and has passed `passed` slots since: moves `passed` on
    // to it and returns it, or capacity() once every slot is passed.
    std::uint32_t next_in_order(std::uint32_t start, std::uint32_t& passed) const noexcept {
        std::uint32_t slot = (start + passed) & mask();
        while (passed < capacity() && !occupied(slot)) {
            ++passed;
            slot = (slot + 1) & mask();
        }
        return passed < capacity() ? slot : capacity();
    }

    // Starts loading the table and the name of a child a few slots after
    // `slot`, which a walk in pre-order reaches soon: tables and long names lie
    // anywhere in memory.
    void prefetch_ahead(std::uint32_t slot) const noexcept;

    // The slot of the child with `key`, or capacity() if there is none.
    std::uint32_t find(const NameKey& key) const noexcept {
        const Probe probed = probe(key);
        return probed.found ? probed.slot : capacity();
    }

private:
    const TableHeader* header() const noexcept {
        return reinterpret_cast<const TableHeader*>(reinterpret_cast<const char*>(slots_) - sizeof(TableHeader));
    }

    const TrieNode* slots_ = nullptr;
    std::uint8_t capacity_log2_ = 0;
};

// The bytes of a name: up to 8 held in place, longer ones in the trie's arena.
union NameText {
    const char* pointer;
    char bytes[sizeof(const char*)];
};

// One node, which is also one slot of its parent's table (24 bytes):
//
//   | name: 8 bytes, or a pointer | length: 4 | hash: 27 bits, table size: 5 | table: 8 |
//
// The table is the slots of the node's children, with a TableHeader before
// them, or null for a leaf; its size is the log2 of its number of slots.
class TrieNode {
public:
    // The component under which the parent holds this node; empty for the root
    // and for an empty slot.
    std::string_view name() const noexcept {
        return {length_ <= sizeof text_ ? text_.bytes : text_.pointer, length_};
    }
    std::uint32_t hash() const noexcept { return hash_and_table_size_ >> table_size_bits; }
    NameKey key() const noexcept { return {hash(), name()}; }
    // Whether this node's name is `name`, whose short_name_word() is `word`.
    bool has_name(std::string_view name, std::uint64_t word) const noexcept {
        if (length_ != name.size()) {
            return false;
        }
        return length_ <= sizeof text_.bytes ? short_word() == word
                                              : std::memcmp(text_.pointer, name.data(), length_) == 0;
    }
    bool empty() const noexcept { return length_ == 0; }
    bool has_children() const noexcept { return children_ != nullptr; }
    ChildTable children() const noexcept {
        return {children_, static_cast<std::uint8_t>(hash_and_table_size_ & table_size_mask)};
    }

private:
    friend class PathTrie;
    friend class NodeName;
    friend class ChildTable;

    static constexpr unsigned table_size_bits = 32 - name_hash_bits;

    // The 8 bytes of a short name as they lie in the node (zero beyond it).
    std::uint64_t short_word() const noexcept {
        std::uint64_t word;
        std::memcpy(&word, text_.bytes, sizeof word);
        return word;
    }
    static constexpr std::uint32_t table_size_mask = (std::uint32_t{1} << table_size_bits) - 1;

    NameText text_ = {nullptr};
    std::uint32_t length_ = 0;  // 0 marks an empty slot
    std::uint32_t hash_and_table_size_ = 0;
    TrieNode* children_ = nullptr;
};

// A copy of a node's name and hash that stays valid while the node moves
// between slots, until clear(): short names are copied, long ones point into
// the arena, where they never move.
class NodeName {
public:
    NodeName() = default;
    explicit NodeName(const TrieNode& node) noexcept
        : text_(node.text_), length_(node.length_), hash_(node.hash()) {}

    std::string_view view() const noexcept {
        return {length_ <= sizeof text_ ? text_.bytes : text_.pointer, length_};
    }
    NameKey key() const noexcept { return {hash_, view()}; }
    bool empty() const noexcept { return length_ == 0; }

private:
    NameText text_ = {nullptr};
    std::uint32_t length_ = 0;  // 0: no name
    std::uint32_t hash_ = 0;
};

inline bool ChildTable::occupied(std::uint32_t slot) const noexcept { return !slots_[slot].empty(); }

inline const TrieNode& ChildTable::at(std::uint32_t slot) const noexcept { return slots_[slot]; }

inline void ChildTable::prefetch_ahead(std::uint32_t slot) const noexcept {
    constexpr std::uint32_t lookahead = 2;
    const TrieNode& ahead = slots_[(slot + lookahead) & mask()];
    __builtin_prefetch(ahead.children_);
    if (ahead.length_ > sizeof ahead.text_.bytes) {
        __builtin_prefetch(ahead.text_.pointer);
    }
}

inline std::uint32_t ChildTable::start() const noexcept {
    std::uint32_t slot = 0;
    while (exists() && slot < capacity() && occupied(slot) && home(slots_[slot].hash()) > slot) {
        ++slot;
    }
    return slot;
}

inline ChildTable::Probe ChildTable::probe(const NameKey& key) const noexcept {
    const std::uint32_t key_home = home(key.hash);
    std::uint32_t slot = key_home;
    // Each step looks one slot further from the key's home; a child that is
    // nearer its own home than that has a later home, so a greater key.
    for (std::uint32_t distance = 0; exists() && distance < capacity(); ++distance) {
        const TrieNode& node = slots_[slot];
        if (!occupied(slot)) {
            break;
        }
        const std::uint32_t node_distance = (slot - home(node.hash())) & mask();
        if (node_distance < distance) {
            break;
        }
        if (node_distance == distance && node.hash() >= key.hash) {
            if (node.hash() > key.hash) {
                break;
            }
            const std::string_view name = node.name();
            if (name == key.name) {
                return {slot, true};
            }
            if (key.name < name) {
                break;
            }
        }
        slot = (slot + 1) & mask();
    }
    return {slot, false};
}

class SortedKeys;

class PathTrie {
public:
    // An empty trie under a key of its own from the operating system's random
    // source. Throws std::system_error if there is none.
    PathTrie();
    // When gather() holds paths back: once the trie has 2^from_nodes_log2
    // nodes, and unless its paths come grouped by directory as in a sorted
    // listing, in batches of up to max(2^min_paths_log2, nodes >>
    // nodes_per_path_log2) paths.
    struct GatherPolicy {
        std::uint8_t from_nodes_log2;
        std::uint8_t min_paths_log2;
        std::uint8_t nodes_per_path_log2;
    };
    // A trie that fits in the caches costs about the same in any order, and
    // a batch pays once it is large beside the number of directories; at a
    // quarter of the trie's nodes, its copies cost about 20 bytes a node.
    static constexpr GatherPolicy default_gather_policy = {16, 12, 2};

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

    // Inserts every gathered path. On a failure (std::bad_alloc,
    // std::length_error, from insert()) the paths that went in leave the
    // batch and the others stay in it, the failing one too, as far as
    // insert() got with it: nothing is lost, and calling again carries on.
    void place_gathered();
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

    // Whether the path that `path` names once split as insert() splits it
    // (empty pieces and "." dropped, a leading '/' the root component) is
    // stored; false for a path of no components. Gathered paths are not
    // seen (place_gathered() first). A lookup a component, no walk.
    bool contains(std::string_view path) const noexcept;

    // The size of join_unique_paths()'s result: every stored path and one
    // separator after each.
    std::size_t joined_size() const noexcept { return path_bytes_ + size_; }

    // Writes every stored path, in the order of get_all_unique_paths(), each
    // followed by `separator`, to `out`, which must have room for joined_size()
    // bytes. Only reads the trie; throws std::bad_alloc for its path buffer.
    void join_unique_paths(char separator, char* out) const;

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
    // to a node and every slot number is still valid.
    std::uint64_t version() const noexcept { return version_; }

    // Writes stored paths as join_unique_paths() does, to `out`, which must
    // have room for joined_size() bytes: in bytewise order (as LC_ALL=C sort
    // puts them) if `sorted`, else in the order of get_all_unique_paths(); and
    // if `directories_only`, only those that have a path below them. Returns
    // the number of bytes written. Only reads the trie; throws std::bad_alloc
    // for its buffers.
    std::size_t join_paths(char separator, bool sorted, bool directories_only, char* out) const;

    // insert() of `key` if `keys` takes it (SortedKeys::take), so that the
    // promise of sorted input is checked in the same pass. Returns whether
    // `keys` took it. Fails as insert() does, after `keys` took the key.
    bool insert_sorted(std::string_view key, SortedKeys& keys);

    // insert_sorted() of every record of `data`, split as insert_lines()
    // splits it, up to the first that `keys` refuses. Returns the number of
    // records inserted. `data` must stay readable while `keys` is used.
    std::size_t insert_sorted_lines(std::string_view data, char separator, SortedKeys& keys);

    // The number of stored paths in each of `buckets` (at least 1) buckets,
    // a path's bucket being crc32(path) % buckets. Only reads the trie;
    // throws std::bad_alloc for its buffers.
    std::vector<std::size_t> count_unique_paths_by_hash(std::uint32_t buckets) const;

    // The size of each bucket that join_unique_paths_by_hash() writes: its
    // paths and one separator after each.
    std::vector<std::size_t> joined_sizes_by_hash(std::uint32_t buckets) const;

    // Writes every stored path, followed by `separator`, to its bucket
    // crc32(path) % outs.size() of `outs` (at least one): in bytewise order if
    // `sorted`, else in the order of get_all_unique_paths(). Bucket k has room
    // for room[k] bytes and nothing is written past them. Returns the number
    // of bytes written to each bucket, or nothing when a bucket needs more
    // room than it has (what the buckets then hold is unspecified; the room
    // needed is joined_sizes_by_hash()). Only reads the trie; throws
    // std::bad_alloc for its buffers.
    std::optional<std::vector<std::size_t>> join_unique_paths_by_hash(char separator, bool sorted,
                                                                      std::span<char* const> outs,
                                                                      std::span<const std::size_t> room) const;

    // join_unique_paths() without the stored paths that are byte prefixes of
    // `key`; `out` must have room for joined_size() bytes. Returns the number
    // of bytes written.
    std::size_t join_unique_paths_except_prefixes(std::string_view key, char separator, char* out) const;

private:
    // Inserts `paths` a batch at a time with `batch`.
    void insert_batches(std::span<const std::string_view> paths, PathBatch& batch);
    // Inserts the paths of a grouped batch, keeping insert_many()'s rule for
    // a failure.
    void insert_batch(const std::span<const std::string_view> paths, PathBatch& batch);
    // Inserts the paths of `batch` in its order; on a failure, marks those
    // that went in (PathBatch::mark_placed) and passes it on.
    void insert_grouped(PathBatch& batch);

    // The child of `parent` named `name`, whose name_hash() in `parent`'s
    // table is `hash`, created (with a copy of the name) if there is none.
    // The reference is valid until `parent`'s table changes.
    TrieNode& get_or_create_child(TrieNode& parent, std::string_view name, std::uint64_t hash);
    // Gives `parent` a table of twice the slots (one slot if it has none).
    void grow_table(TrieNode& parent);
    // Puts `node` into `slot`, the place of its key, of a table that is not full.
    static void place(TrieNode* slots, std::uint32_t mask, std::uint32_t slot, const TrieNode& node) noexcept;
    void store_name(TrieNode& node, std::string_view name);
    // An empty table of 2^capacity_log2 slots; the slots follow its header.
    TrieNode* allocate_table(std::uint8_t capacity_log2);
    void free_table(TrieNode* slots, std::uint8_t capacity_log2) noexcept;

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
    // All memory of the tables and of the names longer than 8 bytes, in
    // buffers of growing size, released as a whole by clear(). The first is
    // as small as a trie of a few paths needs: many programs keep many tries.
    static constexpr std::size_t first_arena_buffer = 96;
    std::pmr::monotonic_buffer_resource arena_;
    // The tables that growth freed, by log2 of their slots, each linked to the
    // next through its first bytes; they are used again before the arena.
    // An array of free_list_count lists in the arena, or null before the
    // first table is freed.
    static constexpr std::size_t free_list_count = std::size_t{1} << (32 - name_hash_bits);
    void** free_tables_ = nullptr;
    TrieNode root_;
    std::size_t size_ = 0;
    std::size_t path_bytes_ = 0;  // the lengths of all stored paths, summed
    std::uint64_t generation_ = 0;
    std::uint64_t version_ = 0;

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
};

template <typename Visit>
void PathTrie::for_each_path(Visit&& visit) const {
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
    if (root_.has_children()) {
        levels.push_back({root_.children(), root_.children().start(), 0, 0});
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

// CRC-32 of `bytes` as zlib computes it (Python's zlib.crc32): a hash of a
// path that is the same in every process and on every machine, unlike the
// trie's own, whose key is secret to each trie. `previous` continues a CRC as
// zlib's crc32(previous, ...) does: crc32(b, crc32(a)) is crc32 of a then b.
//
// Written here rather than taken from zlib because on paths it is faster:
// over the 1,984,491 lines of Debian's amd64 listing (121.9 MB), 94 to 135 ms
// against 340 to 378 ms for zlib's crc32(), called once a line in the same
// way (the lines are 61 bytes long on average).
std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0) noexcept;

// Writes every record of `runs` once, each followed by `separator`, in
// bytewise order, to `out`, which must have room for the runs' total size.
// Each run is a listing in bytewise order (as join_paths() and
// join_unique_paths_by_hash() write it when sorting), split at `separator` as
// PathTrie::insert_lines() splits it; empty records are skipped. A record is
// written unless it equals the one written before it, so a record in several
// runs comes once. Returns the number of bytes written. The runs are only
// read; throws std::bad_alloc for its heap of runs, before writing anything.
std::size_t merge_sorted_listings(std::span<const std::string_view> runs, char separator, char* out);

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

}  // namespace lumindar
