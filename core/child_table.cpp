#include "child_table.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace lumindar {

namespace {

// Tables of up to 2^small_table_log2 slots are searched by name alone.
constexpr std::uint8_t small_table_log2 = 2;

// The most children a table of 2^capacity_log2 slots holds: small tables fill
// up, larger ones stay at most 7/8 full so that probes stay short.
std::uint32_t child_limit(std::uint8_t capacity_log2) noexcept {
    const std::uint32_t capacity = std::uint32_t{1} << capacity_log2;
    return capacity <= 4 ? capacity : capacity - capacity / 8;
}

std::size_t table_bytes(std::uint8_t capacity_log2) noexcept {
    return sizeof(TableHeader) + (sizeof(TrieNode) << capacity_log2);
}

TableHeader& header_of(TrieNode* slots) noexcept {
    return *reinterpret_cast<TableHeader*>(reinterpret_cast<char*>(slots) - sizeof(TableHeader));
}

}  // namespace

ChildTables::ChildTables(std::pmr::memory_resource* upstream) : arena_(first_arena_buffer, upstream) {}

TrieNode* ChildTables::allocate_table(std::uint8_t capacity_log2) {
    void* memory = free_tables_ != nullptr ? free_tables_[capacity_log2] : nullptr;
    if (memory != nullptr) {
        std::memcpy(&free_tables_[capacity_log2], memory, sizeof(void*));
    } else {
        memory = arena_.allocate(table_bytes(capacity_log2), alignof(TrieNode));
    }
    new (memory) TableHeader{0, version_};
    TrieNode* const slots = reinterpret_cast<TrieNode*>(static_cast<char*>(memory) + sizeof(TableHeader));
    std::uninitialized_value_construct_n(slots, std::size_t{1} << capacity_log2);
    return slots;
}

void ChildTables::free_table(TrieNode* slots, std::uint8_t capacity_log2) noexcept {
    void* const memory = &header_of(slots);
    std::memcpy(memory, &free_tables_[capacity_log2], sizeof(void*));
    free_tables_[capacity_log2] = memory;
}

void ChildTables::grow_table(TrieNode& parent) {
    const ChildTable old = parent.children();
    const std::uint8_t capacity_log2 = old.exists() ? old.capacity_log2() + 1 : 0;
    if (capacity_log2 > TrieNode::table_size_mask) {
        throw std::length_error("path trie: too many children");
    }
    if (old.exists() && free_tables_ == nullptr) {
        // Made by the first growth that frees a table: a trie whose tables
        // never grew does without.
        free_tables_ = static_cast<void**>(arena_.allocate(sizeof(void*) * free_list_count, alignof(void*)));
        std::uninitialized_fill_n(free_tables_, free_list_count, nullptr);
    }
    TrieNode* const slots = allocate_table(capacity_log2);
    const ChildTable grown(slots, capacity_log2);
    // The children come in order, so each goes to its home or, if that is
    // taken, right after the one before: the sorted sequence again, without a
    // probe. Those that would run past the end wrap round to the front, where
    // they go in by a probe like any new child.
    std::uint32_t next_free = 0;
    std::uint32_t passed = 0;
    const std::uint32_t start = old.start();
    while (old.exists()) {
        const std::uint32_t slot = old.next_in_order(start, passed);
        if (slot == old.capacity()) {
            break;
        }
        ++passed;
        const TrieNode& child = old.at(slot);
        const std::uint32_t target = std::max(grown.home(child.hash()), next_free);
        if (target < grown.capacity()) {
            slots[target] = child;
            next_free = target + 1;
        } else {
            place(slots, grown.mask(), grown.probe(child.key()).slot, child);
        }
    }
    header_of(slots).size = old.size();
    if (old.exists()) {
        free_table(parent.children_, old.capacity_log2());
    }
    TrieNode* const freed = std::exchange(parent.children_, slots);
    parent.hash_and_table_size_ = (parent.hash_and_table_size_ & ~TrieNode::table_size_mask) | capacity_log2;
    // The old table is on a free list, where the next growth to its size
    // takes it for another directory: a walk standing in it must find its
    // place again whatever the caller does next.
    ++version_;
    header_of(slots).changed = version_;
    if (freed != nullptr) {
        header_of(freed).changed = version_;
    }
}

TrieNode& ChildTables::get_or_create_child(TrieNode& parent, std::string_view name, std::uint64_t hash) {
    ChildTable children = parent.children();
    // Most nodes have a few children: comparing their names costs less than
    // a probe.
    if (children.exists() && children.capacity_log2() <= small_table_log2) {
        const std::uint64_t word = name.size() <= sizeof word ? short_name_word(name) : 0;
        for (std::uint32_t slot = 0; slot < children.capacity(); ++slot) {
            if (parent.children_[slot].has_name(name, word)) {
                return parent.children_[slot];
            }
        }
    }
    const NameKey key = {static_cast<std::uint32_t>(hash >> (64 - name_hash_bits)), name};
    ChildTable::Probe probed = children.probe(key);
    if (probed.found) {
        return parent.children_[probed.slot];
    }

    // A new child. What can fail comes first, the name's copy, then the
    // larger table, which moves every child: after that nothing throws, and
    // grow_table() has already told the walks (see the header).
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("path trie: component too long");
    }
    TrieNode created;
    created.length_ = static_cast<std::uint32_t>(name.size());
    created.hash_and_table_size_ = key.hash << TrieNode::table_size_bits;
    store_name(created, name);
    if (!children.exists() || children.size() == child_limit(children.capacity_log2())) {
        grow_table(parent);
        children = parent.children();
        probed = children.probe(key);
    }
    place(parent.children_, children.mask(), probed.slot, created);
    ++header_of(parent.children_).size;
    ++size_;
    ++version_;
    header_of(parent.children_).changed = version_;
    return parent.children_[probed.slot];
}

void ChildTables::place(TrieNode* slots, std::uint32_t mask, std::uint32_t slot, const TrieNode& node) noexcept {
    // The children from `slot` up to the next empty slot move on by one; there
    // is an empty slot, as a table is never full when a child is added.
    std::uint32_t empty = slot;
    while (!slots[empty].empty()) {
        empty = (empty + 1) & mask;
    }
    while (empty != slot) {
        const std::uint32_t before = (empty - 1) & mask;
        slots[empty] = slots[before];
        empty = before;
    }
    slots[slot] = node;
}

void ChildTables::store_name(TrieNode& node, std::string_view name) {
    if (name.size() <= sizeof node.text_.bytes) {
        std::memcpy(node.text_.bytes, name.data(), name.size());
        return;
    }
    char* const copy = static_cast<char*>(arena_.allocate(name.size(), 1));
    std::memcpy(copy, name.data(), name.size());
    node.text_.pointer = copy;
}

void ChildTables::release() noexcept {
    arena_.release();
    free_tables_ = nullptr;
    size_ = 0;
    ++version_;
}

}  // namespace lumindar
