#include "path_trie.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

namespace lumindar {

namespace {

// The component that a leading separator stands for; the only name holding '/'.
constexpr std::string_view root_component = "/";

// Room reserved up front by a listing: a trie of up to this many nodes is listed
// without regrowing the result.
constexpr std::size_t listing_reserve = 4096;

// Name blocks start small, so that a small trie stays small, and double up to a
// size at which their slack no longer matters.
constexpr std::size_t first_name_block = 256;
constexpr std::size_t largest_name_block = 64 * 1024;

// Tables up to this size are kept in the pool's size classes; larger ones are
// mapped one by one, and unmapped as soon as they are freed.
constexpr std::size_t largest_pooled_block = 64 * 1024;

// A path longer than this is not remembered for the next insertion: sharing
// its beginning saves little, and keeping it would hold its size in memory.
constexpr std::size_t remembered_path_limit = 64 * 1024;

// The memory under a trie's pool: small blocks from operator new, large ones
// mapped straight from the system, so that freeing them returns them at once
// instead of leaving them in the allocator's heap.
class SystemMemory final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < largest_pooled_block) {
            return alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(bytes)
                                                                : ::operator new(bytes, std::align_val_t{alignment});
        }
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return mapped;
    }

    void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) noexcept override {
        if (bytes < largest_pooled_block) {
            if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
                ::operator delete(memory);
            } else {
                ::operator delete(memory, std::align_val_t{alignment});
            }
        } else {
            munmap(memory, bytes);
        }
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

std::pmr::memory_resource* system_memory() {
    static SystemMemory memory;
    return &memory;
}

// The length of the longest common beginning of `a` and `b`, eight bytes a step.
std::size_t common_prefix_length(std::string_view a, std::string_view b) noexcept {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t length = 0;
    for (; length + 8 <= limit; length += 8) {
        std::uint64_t word_a;
        std::uint64_t word_b;
        std::memcpy(&word_a, a.data() + length, 8);
        std::memcpy(&word_b, b.data() + length, 8);
        if (word_a != word_b) {
            if constexpr (std::endian::native == std::endian::little) {
                return length + static_cast<std::size_t>(std::countr_zero(word_a ^ word_b)) / 8;
            } else {
                return length + static_cast<std::size_t>(std::countl_zero(word_a ^ word_b)) / 8;
            }
        }
    }
    while (length < limit && a[length] == b[length]) {
        ++length;
    }
    return length;
}

// The most children a table of 2^capacity_log2 slots holds: small tables fill
// up, larger ones stay at most 7/8 full so that probes stay short.
std::uint32_t child_limit(std::uint8_t capacity_log2) noexcept {
    const std::uint32_t capacity = std::uint32_t{1} << capacity_log2;
    return capacity <= 4 ? capacity : capacity - capacity / 8;
}

std::size_t table_bytes(std::uint8_t capacity_log2) noexcept { return sizeof(TrieNode) << capacity_log2; }

}  // namespace

// The hash orders the children of a node and picks their slots; its top 32
// bits are as good as any.
NameKey PathTrie::key_of(std::string_view name) const noexcept {
    return {static_cast<std::uint32_t>(siphash13(hash_key_, name) >> 32), name};
}

PathTrie::PathTrie()
    : hash_key_(process_hash_key()), memory_(std::pmr::pool_options{0, largest_pooled_block}, system_memory()) {}

TrieNode* PathTrie::allocate_table(std::uint8_t capacity_log2) {
    void* memory = memory_.allocate(table_bytes(capacity_log2), alignof(TrieNode));
    TrieNode* slots = static_cast<TrieNode*>(memory);
    std::uninitialized_value_construct_n(slots, std::size_t{1} << capacity_log2);
    return slots;
}

void PathTrie::free_table(TrieNode* slots, std::uint8_t capacity_log2) noexcept {
    memory_.deallocate(slots, table_bytes(capacity_log2), alignof(TrieNode));
}

void PathTrie::grow_table(TrieNode& parent) {
    const bool had_table = parent.children_ != nullptr;
    const std::uint8_t capacity_log2 = had_table ? parent.capacity_log2_ + 1 : 0;
    if (capacity_log2 > 31) {
        throw std::length_error("path trie: too many children");
    }
    TrieNode* const slots = allocate_table(capacity_log2);
    const ChildTable old = parent.children();
    std::uint32_t placed = 0;
    for (std::uint32_t slot = 0; had_table && slot < old.capacity(); ++slot) {
        if (old.occupied(slot)) {
            const ChildTable grown(slots, placed++, capacity_log2);
            place(slots, grown.mask(), grown.probe(old.at(slot).key()).slot, old.at(slot));
        }
    }
    if (had_table) {
        free_table(parent.children_, parent.capacity_log2_);
    }
    parent.children_ = slots;
    parent.capacity_log2_ = capacity_log2;
}

TrieNode& PathTrie::get_or_create_child(TrieNode& parent, std::string_view name) {
    const NameKey key = key_of(name);
    ChildTable::Probe probed = parent.children().probe(key);
    if (probed.found) {
        return parent.children_[probed.slot];
    }

    // A new child. Everything that can fail comes before anything changes the
    // table's sequence: a larger table, the name's copy.
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("path trie: component too long");
    }
    if (parent.children_ == nullptr || parent.child_count_ == child_limit(parent.capacity_log2_)) {
        grow_table(parent);
        probed = parent.children().probe(key);
    }
    TrieNode created;
    created.label_.length_ = static_cast<std::uint32_t>(name.size());
    created.label_.hash_ = key.hash;
    store_name(created.label_, name);
    place(parent.children_, parent.children().mask(), probed.slot, created);
    ++parent.child_count_;
    ++size_;
    ++version_;
    return parent.children_[probed.slot];
}

void PathTrie::place(TrieNode* slots, std::uint32_t mask, std::uint32_t slot, const TrieNode& node) noexcept {
    // The children from `slot` up to the next empty slot move on by one; there
    // is an empty slot, as a table is never full when a child is added.
    std::uint32_t empty = slot;
    while (!slots[empty].label_.empty()) {
        empty = (empty + 1) & mask;
    }
    while (empty != slot) {
        const std::uint32_t before = (empty - 1) & mask;
        slots[empty] = slots[before];
        empty = before;
    }
    slots[slot] = node;
}

void PathTrie::store_name(NodeName& label, std::string_view name) {
    if (name.size() <= sizeof label.text_.bytes) {
        std::memcpy(label.text_.bytes, name.data(), name.size());
        return;
    }
    if (name.size() > name_free_size_) {
        const std::size_t block = std::max(
            std::min(first_name_block << std::min<std::size_t>(name_blocks_, 8), largest_name_block), name.size());
        name_free_ = static_cast<char*>(memory_.allocate(block, 1));
        name_free_size_ = block;
        ++name_blocks_;
    }
    std::memcpy(name_free_, name.data(), name.size());
    label.text_.pointer = name_free_;
    name_free_ += name.size();
    name_free_size_ -= name.size();
}

void PathTrie::insert(std::string_view path) {
    if (path.empty()) {
        return;
    }
    // Start from the deepest node of the previous insertion that this path
    // shares, if any: its pieces up to there are the same bytes.
    TrieNode* node = &root_;
    std::size_t start = 0;
    std::size_t path_length = 0;
    std::size_t reused = 0;
    if (chain_valid_) {
        const std::size_t common = common_prefix_length(path, last_path_);
        // This path reaches a step's node too if it has the same bytes up to the
        // end of the step's piece and that piece ends there in this path as
        // well: at its end, at a separator, or as the root component (the only
        // piece that ends at byte 1 with a '/' at byte 0).
        const auto shared = [&](const ChainStep& step) {
            return step.end <= common &&
                   (step.end == path.size() || path[step.end] == '/' || (step.end == 1 && path[0] == '/'));
        };
        while (reused < last_chain_.size() && shared(last_chain_[reused])) {
            ++reused;
        }
        if (reused > 0) {
            node = last_chain_[reused - 1].node;
            start = last_chain_[reused - 1].end;
            path_length = last_chain_[reused - 1].path_length;
        }
    }
    chain_valid_ = false;
    last_chain_.resize(reused);
    const bool remembered = path.size() <= remembered_path_limit;

    // Descends to the child named `name`; a new child adds the length of its
    // stored path, which is this node's path, a '/' and the name, except that
    // no '/' follows the root (whose path is empty) or the root component.
    bool bare = reused == 0 || (reused == 1 && path.front() == '/');
    const auto descend = [&](std::string_view name, std::size_t end) {
        const std::size_t nodes_before = size_;
        path_length += (bare ? 0 : 1) + name.size();
        bare = name == root_component;
        node = &get_or_create_child(*node, name);
        if (size_ != nodes_before) {
            path_bytes_ += path_length;
        }
        if (remembered) {
            last_chain_.push_back({end, node, path_length});
        }
    };
    if (start == 0 && path.front() == '/') {
        descend(root_component, 1);
        start = 1;
    }
    // One pass over the rest of the path: each piece is looked up as soon as it
    // is found, straight from the caller's bytes.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            descend(piece, end);
        }
        start = end + 1;
    }
    if (remembered) {
        last_path_.assign(path);
        chain_valid_ = true;
    } else {
        std::string().swap(last_path_);
        std::vector<ChainStep>().swap(last_chain_);
    }
}

void PathTrie::insert_many(std::span<const std::string_view> paths) {
    for (const std::string_view path : paths) {
        insert(path);
    }
}

std::size_t PathTrie::insert_lines(std::string_view data, char separator) {
    std::size_t records = 0;
    while (!data.empty()) {
        const std::size_t end = data.find(separator);
        insert(data.substr(0, end));
        ++records;
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
    return records;
}

void PathTrie::clear() noexcept {
    memory_.release();
    root_ = TrieNode();
    size_ = 0;
    path_bytes_ = 0;
    name_free_ = nullptr;
    name_free_size_ = 0;
    name_blocks_ = 0;
    chain_valid_ = false;
    std::string().swap(last_path_);
    std::vector<ChainStep>().swap(last_chain_);
    ++generation_;
    ++version_;
}

std::vector<std::string> PathTrie::get_all_unique_paths() const {
    std::vector<std::string> result;
    result.reserve(listing_reserve);
    for_each_path([&result](std::string_view path) { result.emplace_back(path); });
    return result;
}

void PathTrie::join_unique_paths(char separator, char* out) const {
    for_each_path([&out, separator](std::string_view path) {
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
}

}  // namespace lumindar
