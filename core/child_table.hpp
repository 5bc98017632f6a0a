// A node of the trie and the table of its children: an open-addressing hash
// table whose slots are the child nodes themselves, kept in an order that no
// order of insertion can change, and the memory all of one trie's tables and
// long names come from.
//
//   a node (24 bytes)                   its children's table
//   | name | length | hash, size | --> | header | slot 0 | slot 1 | ... |
//                                        each slot a node, or empty
//
// A node holds its table's slots, size and capacity, so that a step down the
// trie is one dependent load. A leaf has no table. Names of up to 8 bytes are
// kept in the node, longer ones in the arena. Invariants:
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
//    never changes until the tables are released, so neither does its order.
//    Two tables share a salt, or two tries a key, only by a 64-bit chance, so
//    no order of names that anyone can know is the order of the table they go
//    into, and a table's cost does not depend on the order its names arrive in.
//  - Adding a child moves the children after it in its table by one slot, and
//    growing a table moves all of them: a reference to a node is valid until
//    its parent's table changes. Names in the arena never move until the
//    tables are released.
//
// Children are enumerated in that order, which is neither sorted by name nor
// the order of insertion, and which differs between any two tries unless they
// are made with one key. A walk that keeps the last (hash, name) it took can
// find its place again after any insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>

#include "name_hash.hpp"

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

// What a table's memory holds before its first slot (16 bytes, so that the
// slots are aligned). A free list links a freed table through its first 8
// bytes, so `changed` outlives the table's freeing.
struct alignas(sizeof(void*)) TableHeader {
    std::uint32_t size;  // the number of children
    // The ChildTables version of the last change to this memory: a child
    // added, the table made, or freed by a growth. A reference into the table
    // made at version v is still valid while changed <= v.
    std::uint64_t changed;
};

// A read-only view of a node's child table.
class ChildTable {
public:
    ChildTable() = default;
    ChildTable(const TrieNode* slots, std::uint8_t capacity_log2) noexcept
        : slots_(slots), capacity_log2_(capacity_log2) {}

    bool exists() const noexcept { return slots_ != nullptr; }
    std::uint32_t size() const noexcept { return exists() ? header()->size : 0; }
    // Of an existing table, or of one that was freed since this view was
    // taken (whose memory stays the trie's until release()): see TableHeader.
    std::uint64_t changed() const noexcept { return header()->changed; }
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
    friend class ChildTables;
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


// The tables and the long names of one trie, from an arena that it owns and
// frees at once in release() and destruction, and the one change ever made to
// a table: adding a child.
//
// The rule that walks rely on: a table that may have moved bumps version()
// before anything can throw: growth, which also gives the old table to a free
// list, from which a later growth takes it for any directory, and every shift
// within a table. A walk trusts its pointers into tables while the version is
// the one it saw; a failure that left a changed table with an old version
// would let it walk a table given to another directory. So a new child's name
// is copied before its table grows, and nothing after the growth throws.
// Each change also stamps the memory it changed with the new version
// (TableHeader::changed: the table a child went into, a grown table's new
// memory and its old): a walk checks the one table it reads at a step, not
// every table on its branch.
//
// Failures: running out of memory throws std::bad_alloc, a name of 4 GiB or
// more, or a table of more children than a node's size field can say,
// std::length_error; the table that was being added to then has the same
// children as before (perhaps in more slots). release() never throws.
class ChildTables {
public:
    // The arena's first buffer is as small as a trie of a few paths needs:
    // many programs keep many tries.
    explicit ChildTables(std::pmr::memory_resource* upstream);
    ChildTables(const ChildTables&) = delete;
    ChildTables& operator=(const ChildTables&) = delete;

    // The child of `parent` named `name`, whose hash in `parent`'s table is
    // `hash`, added (with a copy of the name) if there is none. The
    // reference is valid until `parent`'s table changes.
    TrieNode& get_or_create_child(TrieNode& parent, std::string_view name, std::uint64_t hash);

    // The number of children added since construction or release().
    std::size_t size() const noexcept { return size_; }
    // Counts the changes to any table: while it stays the same, every reference
    // to a node and every slot number is still valid.
    std::uint64_t version() const noexcept { return version_; }

    // Frees every table and every name; every node that was in a table is
    // gone. Bumps the version.
    void release() noexcept;

private:
    // Gives `parent` a table of twice the slots (one slot if it has none).
    void grow_table(TrieNode& parent);
    // Puts `node` into `slot`, the place of its key, of a table that is not full.
    static void place(TrieNode* slots, std::uint32_t mask, std::uint32_t slot, const TrieNode& node) noexcept;
    void store_name(TrieNode& node, std::string_view name);
    // An empty table of 2^capacity_log2 slots; the slots follow its header.
    TrieNode* allocate_table(std::uint8_t capacity_log2);
    void free_table(TrieNode* slots, std::uint8_t capacity_log2) noexcept;

    static constexpr std::size_t first_arena_buffer = 96;
    std::pmr::monotonic_buffer_resource arena_;
    // The tables that growth freed, by log2 of their slots, each linked to the
    // next through its first bytes; they are used again before the arena.
    // An array of free_list_count lists in the arena, or null before the
    // first table is freed.
    static constexpr std::size_t free_list_count = std::size_t{1} << (32 - name_hash_bits);
    void** free_tables_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t version_ = 0;
};

}  // namespace lumindar
