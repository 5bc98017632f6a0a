#include "path_trie.hpp"

#include "system_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace lumindar {

namespace {

// The component that a leading separator stands for; the only name holding '/'.
constexpr std::string_view root_component = "/";

// Room reserved up front by a listing: a trie of up to this many nodes is listed
// without regrowing the result.
constexpr std::size_t listing_reserve = 4096;

// Tables of up to 2^small_table_log2 slots are searched by name alone.
constexpr std::uint8_t small_table_log2 = 2;



// The position of the first '/' at or after `start` in `path`, or its size:
// eight bytes a step, as components are short and a call would cost more.
std::size_t find_separator(std::string_view path, std::size_t start) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::size_t at = start;
    for (; at + 8 <= path.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, path.data() + at, 8);
        // A byte of `distance` is zero where the path has a '/'; the lowest
        // high bit of `zero_bytes` marks the first (bits above it may not).
        const std::uint64_t distance = word ^ ('/' * ones);
        const std::uint64_t zero_bytes = (distance - ones) & ~distance & high_bits;
        if (zero_bytes != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return at + static_cast<std::size_t>(std::countr_zero(zero_bytes)) / 8;
            } else {
                return at + static_cast<std::size_t>(std::countl_zero(zero_bytes)) / 8;
            }
        }
    }
    while (at < path.size() && path[at] != '/') {
        ++at;
    }
    return at;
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

std::size_t table_bytes(std::uint8_t capacity_log2) noexcept {
    return sizeof(TableHeader) + (sizeof(TrieNode) << capacity_log2);
}

}  // namespace

PathTrie::PathTrie() : PathTrie(random_hash_key()) {}

PathTrie::PathTrie(HashKey key, GatherPolicy gather_policy)
    : hash_key_(key), gather_policy_(gather_policy), arena_(first_arena_buffer, system_memory()) {}

namespace {

TableHeader& header_of(TrieNode* slots) noexcept {
    return *reinterpret_cast<TableHeader*>(reinterpret_cast<char*>(slots) - sizeof(TableHeader));
}

}  // namespace

TrieNode* PathTrie::allocate_table(std::uint8_t capacity_log2) {
    void* memory = free_tables_ != nullptr ? free_tables_[capacity_log2] : nullptr;
    if (memory != nullptr) {
        std::memcpy(&free_tables_[capacity_log2], memory, sizeof(void*));
    } else {
        memory = arena_.allocate(table_bytes(capacity_log2), alignof(TrieNode));
    }
    new (memory) TableHeader{0};
    TrieNode* const slots = reinterpret_cast<TrieNode*>(static_cast<char*>(memory) + sizeof(TableHeader));
    std::uninitialized_value_construct_n(slots, std::size_t{1} << capacity_log2);
    return slots;
}

void PathTrie::free_table(TrieNode* slots, std::uint8_t capacity_log2) noexcept {
    void* const memory = &header_of(slots);
    std::memcpy(memory, &free_tables_[capacity_log2], sizeof(void*));
    free_tables_[capacity_log2] = memory;
}

void PathTrie::grow_table(TrieNode& parent) {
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
    parent.children_ = slots;
    parent.hash_and_table_size_ = (parent.hash_and_table_size_ & ~TrieNode::table_size_mask) | capacity_log2;
    // The old table is on a free list, where the next growth to its size
    // takes it for another directory: a walk standing in it must find its
    // place again whatever the caller does next.
    ++version_;
}

TrieNode& PathTrie::get_or_create_child(TrieNode& parent, std::string_view name, std::uint64_t hash) {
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
    return parent.children_[probed.slot];
}

bool PathTrie::contains(std::string_view path) const noexcept {
    const TrieNode* node = &root_;
    std::uint64_t salt = root_salt;  // of the table of `node`
    const auto descend = [&](std::string_view name) {
        const std::uint64_t hash = name_hash(salt, name);
        const ChildTable children = node->children();
        const std::uint32_t slot = children.find({static_cast<std::uint32_t>(hash >> (64 - name_hash_bits)), name});
        if (slot == children.capacity()) {
            return false;
        }
        node = &children.at(slot);
        salt = hash;
        return true;
    };
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') {
        if (!descend(root_component)) {
            return false;
        }
        start = 1;
    }
    while (start < path.size()) {
        const std::size_t end = find_separator(path, start);
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != "." && !descend(piece)) {
            return false;
        }
        start = end + 1;
    }
    return node != &root_;
}

void PathTrie::place(TrieNode* slots, std::uint32_t mask, std::uint32_t slot, const TrieNode& node) noexcept {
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

void PathTrie::store_name(TrieNode& node, std::string_view name) {
    if (name.size() <= sizeof node.text_.bytes) {
        std::memcpy(node.text_.bytes, name.data(), name.size());
        return;
    }
    char* const copy = static_cast<char*>(arena_.allocate(name.size(), 1));
    std::memcpy(copy, name.data(), name.size());
    node.text_.pointer = copy;
}

void PathTrie::insert(std::string_view path) {
    if (path.empty()) {
        return;
    }
    // Start from the deepest node of the previous insertion that this path
    // shares, if any: its pieces up to there are the same bytes.
    TrieNode* node = &root_;
    std::uint64_t salt = root_salt;  // of the table of `node`
    std::size_t start = 0;
    std::size_t path_length = 0;
    std::size_t followed = 0;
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
        while (followed < last_chain_.size() && shared(last_chain_[followed])) {
            ++followed;
        }
        if (followed > 0) {
            const ChainStep& step = last_chain_[followed - 1];
            node = step.node;
            salt = step.salt;
            start = step.end;
            path_length = step.path_length;
        }
    }
    chain_valid_ = false;
    last_chain_.resize(followed);
    const bool remembered = path.size() <= remembered_path_limit;

    // Descends to the child named `name`; a new child adds the length of its
    // stored path, which is this node's path, a '/' and the name, except that
    // no '/' follows the root (whose path is empty) or the root component.
    bool bare = followed == 0 || (followed == 1 && path.front() == '/');
    std::size_t descended = 0;
    const auto descend = [&](std::string_view name, std::size_t end) {
        ++descended;
        const std::size_t nodes_before = size_;
        path_length += (bare ? 0 : 1) + name.size();
        bare = name == root_component;
        const std::uint64_t hash = name_hash(salt, name);
        node = &get_or_create_child(*node, name, hash);
        salt = hash;
        if (size_ != nodes_before) {
            path_bytes_ += path_length;
        }
        if (remembered) {
            last_chain_.push_back(
                {node, salt, static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(path_length)});
        }
    };
    if (start == 0 && path.front() == '/') {
        descend(root_component, 1);
        start = 1;
    }
    // One pass over the rest of the path: each piece is looked up as soon as it
    // is found, straight from the caller's bytes.
    while (start < path.size()) {
        const std::size_t end = find_separator(path, start);
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            descend(piece, end);
        }
        start = end + 1;
    }
    shared_directory_ = followed > 0 && descended <= 1;
    if (remembered) {
        last_path_.assign(path);
        chain_valid_ = true;
    } else {
        std::string().swap(last_path_);
        std::vector<ChainStep>().swap(last_chain_);
    }
}

void PathTrie::gather(std::string_view path) {
    if (path.empty()) {
        return;
    }
    // Paths that come grouped cost what a sorted listing costs as they come,
    // each starting from the chain of the one before.
    const auto count_grouped = [this](bool grouped) {
        const int moved = grouping_ + (grouped ? 1 : -1);
        grouping_ = static_cast<std::int8_t>(std::clamp<int>(moved, -grouping_bound, grouping_bound));
    };
    if (grouping_ >= 0 || size_ < (std::size_t{1} << gather_policy_.from_nodes_log2) ||
        path.size() > PendingPaths::block_bytes) {
        insert(path);
        count_grouped(shared_directory_);
        last_gathered_ = false;
        return;
    }
    count_grouped(last_gathered_ && has_gathered() && directory_of(path) == directory_of(pending_->paths().back()));
    if (pending_ == nullptr) {
        pending_ = std::make_unique<PendingPaths>();
    }
    const std::size_t limit = std::min(bulk_batch_paths, std::max(std::size_t{1} << gather_policy_.min_paths_log2,
                                                                  size_ >> gather_policy_.nodes_per_path_log2));
    if (pending_->size() >= limit || pending_->bytes() + path.size() > bulk_batch_bytes) {
        place_gathered();
    }
    pending_->add(path);
    last_gathered_ = true;
}

void PathTrie::place_gathered() {
    if (!has_gathered()) {
        return;
    }
    last_gathered_ = false;
    PendingPaths& pending = *pending_;
    PathBatch batch(hash_key_);
    batch.group(pending.paths());
    try {
        insert_grouped(batch);
    } catch (...) {
        // A gathered path leaves the batch only once it is in the trie: a
        // failure loses none of those that did not go in.
        pending.drop_if([&batch](std::size_t index) { return batch.placed(index); });
        throw;
    }
    pending.clear();
}

void PathTrie::insert_grouped(PathBatch& batch) {
    std::size_t position = 0;
    try {
        for (; position < batch.size(); ++position) {
            insert(batch.at(position));
        }
    } catch (...) {
        batch.mark_placed(position);
        throw;
    }
}

void PathTrie::insert_many(std::span<const std::string_view> paths) {
    if (paths.size() < PathBatch::min_paths) {
        for (const std::string_view path : paths) {
            insert(path);
        }
        return;
    }
    PathBatch batch(hash_key_);
    insert_batches(paths, batch);
}

void PathTrie::insert_batches(std::span<const std::string_view> paths, PathBatch& batch) {
    while (!paths.empty()) {
        std::size_t count = 1;
        std::size_t bytes = paths.front().size();
        while (count < paths.size() && count < bulk_batch_paths && bytes + paths[count].size() <= bulk_batch_bytes) {
            bytes += paths[count++].size();
        }
        const std::span<const std::string_view> chunk = paths.first(count);
        paths = paths.subspan(count);
        batch.group(chunk);
        insert_batch(chunk, batch);
    }
}

void PathTrie::insert_batch(const std::span<const std::string_view> paths, PathBatch& batch) {
    try {
        insert_grouped(batch);
    } catch (...) {
        if (!batch.regrouped()) {
            throw;
        }
        // Every path of the input before the failing one must be in. Those
        // that the grouped order had not reached go in now, in input order,
        // and the first of them to fail is the failing one.
        for (std::size_t index = 0; index < paths.size(); ++index) {
            if (!batch.placed(index)) {
                insert(paths[index]);
            }
        }
    }
}

std::size_t PathTrie::insert_lines(std::string_view data, char separator) {
    if (PathBatch::records_come_grouped(data, separator)) {
        // Sorted input gains nothing from batches: insert as the records come.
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
    std::pmr::vector<std::string_view> records(system_memory());
    std::optional<PathBatch> batch;
    std::size_t count = 0;
    std::size_t bytes = 0;
    const auto insert_records = [&] {
        if (records.size() < PathBatch::min_paths) {
            for (const std::string_view record : records) {
                insert(record);
            }
        } else {
            if (!batch) {
                batch.emplace(hash_key_);
            }
            insert_batches(records, *batch);
        }
        records.clear();
        bytes = 0;
    };
    while (!data.empty()) {
        const std::size_t end = data.find(separator);
        const std::string_view record = data.substr(0, end);
        if (records.size() == bulk_batch_paths || bytes + record.size() > bulk_batch_bytes) {
            insert_records();
        }
        try {
            records.push_back(record);
            bytes += record.size();
        } catch (const std::bad_alloc&) {
            // The records before it go in first, as insert_many()'s rule
            // wants, then this one, which fails as it may.
            insert_records();
            insert(record);
        }
        ++count;
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
    insert_records();
    return count;
}

void PathTrie::clear() noexcept {
    // A trie refilled under its old key would let its earlier listing order
    // its tables anew: the quadratic case of a table fed its own order.
    hash_key_ = next_hash_key(hash_key_);
    pending_.reset();
    last_gathered_ = false;
    grouping_ = 0;
    arena_.release();
    free_tables_ = nullptr;
    root_ = TrieNode();
    size_ = 0;
    path_bytes_ = 0;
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

namespace {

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
bool bytewise_before(const JoinEntry& a, const JoinEntry& b) noexcept {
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

// Calls `visit(path, crc)` for every stored path, or with `directories_only`
// for every one with a path below it: in bytewise order if `sorted`, else in
// the order of get_all_unique_paths(). `crc` is crc32(path) if `with_crc`,
// else 0; each path's is its parent's continued over the '/' and the name, so
// a path costs the CRC of its own name only. The view is valid during the
// call only.
template <bool with_crc, typename Visit>
void walk_listing(const TrieNode& root, bool sorted, bool directories_only, Visit&& visit) {
    // The entries of every node on the current branch, the deepest last; a
    // level's are [first, end), of which those from `next` on are still to come.
    struct Level {
        std::size_t first;
        std::size_t next;
        std::size_t path_length;
        std::uint32_t crc;  // of the path of the level's node
    };
    std::vector<JoinEntry> entries;
    std::vector<Level> levels;
    std::string buffer;
    const auto open = [&](const TrieNode& parent, std::size_t path_length, std::uint32_t crc) {
        const ChildTable children = parent.children();
        const std::size_t first = entries.size();
        const std::uint32_t start = children.start();
        for (std::uint32_t passed = 0;; ++passed) {
            const std::uint32_t slot = children.next_in_order(start, passed);
            if (slot == children.capacity()) {
                break;
            }
            const TrieNode& child = children.at(slot);
            if (!directories_only || child.has_children()) {
                entries.push_back({&child, false});
            }
            if (child.has_children()) {
                entries.push_back({&child, true});
            }
        }
        if (sorted) {
            std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(), bytewise_before);
        }
        levels.push_back({first, first, path_length, crc});
    };
    if (root.has_children()) {
        open(root, 0, 0);
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == entries.size()) {
            entries.resize(level.first);
            levels.pop_back();
            continue;
        }
        const JoinEntry entry = entries[level.next++];
        std::uint32_t crc = level.crc;
        buffer.resize(level.path_length);
        if (!buffer.empty() && buffer.back() != '/') {
            buffer += '/';
            if constexpr (with_crc) {
                crc = crc32("/", crc);
            }
        }
        buffer += entry.node->name();
        if constexpr (with_crc) {
            crc = crc32(entry.node->name(), crc);
        }
        if (entry.below) {
            open(*entry.node, buffer.size(), crc);
        } else {
            visit(std::string_view(buffer), crc);
        }
    }
}

}  // namespace

std::size_t PathTrie::join_paths(char separator, bool sorted, bool directories_only, char* out) const {
    char* const begin = out;
    walk_listing<false>(root_, sorted, directories_only, [&out, separator](std::string_view path, std::uint32_t) {
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
    return static_cast<std::size_t>(out - begin);
}

bool PathTrie::insert_sorted(std::string_view key, SortedKeys& keys) {
    if (!keys.take(key)) {
        return false;
    }
    insert(key);
    return true;
}

std::size_t PathTrie::insert_sorted_lines(std::string_view data, char separator, SortedKeys& keys) {
    std::size_t inserted = 0;
    while (!data.empty()) {
        const std::size_t end = data.find(separator);
        if (!insert_sorted(data.substr(0, end), keys)) {
            break;
        }
        ++inserted;
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
    return inserted;
}

std::vector<std::size_t> PathTrie::count_unique_paths_by_hash(std::uint32_t buckets) const {
    std::vector<std::size_t> counts(buckets);
    walk_listing<true>(root_, false, false,
                       [&counts, buckets](std::string_view, std::uint32_t crc) { ++counts[crc % buckets]; });
    return counts;
}

std::vector<std::size_t> PathTrie::joined_sizes_by_hash(std::uint32_t buckets) const {
    std::vector<std::size_t> sizes(buckets);
    walk_listing<true>(root_, false, false, [&sizes, buckets](std::string_view path, std::uint32_t crc) {
        sizes[crc % buckets] += path.size() + 1;
    });
    return sizes;
}

std::optional<std::vector<std::size_t>> PathTrie::join_unique_paths_by_hash(char separator, bool sorted,
                                                                            std::span<char* const> outs,
                                                                            std::span<const std::size_t> room) const {
    std::vector<std::size_t> written(outs.size());
    const auto buckets = static_cast<std::uint32_t>(outs.size());
    bool fits = true;
    walk_listing<true>(root_, sorted, false, [&](std::string_view path, std::uint32_t crc) {
        const std::uint32_t bucket = crc % buckets;
        std::size_t& used = written[bucket];
        // used <= room[bucket] throughout: a path and its separator go in only whole.
        if (path.size() >= room[bucket] - used) {
            fits = false;
            return;
        }
        char* const out = outs[bucket] + used;
        std::memcpy(out, path.data(), path.size());
        out[path.size()] = separator;
        used += path.size() + 1;
    });
    if (!fits) {
        return std::nullopt;
    }
    return written;
}

std::size_t PathTrie::join_unique_paths_except_prefixes(std::string_view key, char separator, char* out) const {
    char* const start = out;
    for_each_path([&out, key, separator](std::string_view path) {
        if (key.starts_with(path)) {
            return;
        }
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
    return static_cast<std::size_t>(out - start);
}

namespace {

// The tables of CRC-32 eight bytes a step (slicing by 8): crc_tables[k][b] is
// the CRC register after byte b and then k zero bytes, for zlib's reflected
// polynomial.
constexpr std::array<std::array<std::uint32_t, 256>, 8> crc_tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            tables[k][byte] = (tables[k - 1][byte] >> 8) ^ tables[0][tables[k - 1][byte] & 0xFF];
        }
    }
    return tables;
}();

// Four bytes as a little-endian number, whatever the machine's order.
std::uint32_t little_endian_32(const unsigned char* bytes) noexcept {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Whether `key` is spelled as the trie lists the path it names (SortedKeys):
// no piece is empty or ".", a leading '/' being the root component. One pass
// over the bytes, as pieces are short and a search call for each costs more.
bool is_normal_key(std::string_view key) noexcept {
    if (key == "/") {
        return true;
    }
    std::size_t start = key.starts_with('/') ? 1 : 0;
    for (std::size_t at = start;; ++at) {
        if (at == key.size() || key[at] == '/') {
            if (at == start || (at == start + 1 && key[start] == '.')) {
                return false;
            }
            if (at == key.size()) {
                return true;
            }
            start = at + 1;
        }
    }
}

// Appends to `ends`, which increase, the ends of the components of a key in
// normal form that lie at or after `from` and after ends.back(): the lengths
// of its prefixes that are paths it implies.
void add_component_ends(std::string_view key, std::size_t from, std::vector<std::size_t>& ends) {
    const auto add = [&ends](std::size_t end) {
        if (end > 0 && (ends.empty() || ends.back() < end)) {
            ends.push_back(end);
        }
    };
    if (from <= 1 && key.starts_with('/')) {
        add(1);  // the root component
    }
    for (std::size_t at = key.find('/', from); at != std::string_view::npos; at = key.find('/', at + 1)) {
        add(at);
    }
    add(key.size());
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) noexcept {
    const auto& table = crc_tables;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    std::uint32_t crc = ~previous;
    for (; size >= 8; data += 8, size -= 8) {
        const std::uint32_t low = crc ^ little_endian_32(data);
        const std::uint32_t high = little_endian_32(data + 4);
        crc = table[7][low & 0xFF] ^ table[6][(low >> 8) & 0xFF] ^ table[5][(low >> 16) & 0xFF] ^
              table[4][low >> 24] ^ table[3][high & 0xFF] ^ table[2][(high >> 8) & 0xFF] ^
              table[1][(high >> 16) & 0xFF] ^ table[0][high >> 24];
    }
    for (; size > 0; ++data, --size) {
        crc = (crc >> 8) ^ table[0][(crc ^ *data) & 0xFF];
    }
    return ~crc;
}

std::size_t merge_sorted_listings(std::span<const std::string_view> runs, char separator, char* out) {
    // A run's next record, and what is left of the run after it.
    struct Cursor {
        std::string_view record;
        std::string_view rest;
    };
    // The first non-empty record of `rest`, split off it; false when none is left.
    const auto advance = [separator](Cursor& cursor) {
        while (!cursor.rest.empty()) {
            const std::size_t end = cursor.rest.find(separator);
            cursor.record = cursor.rest.substr(0, end);
            cursor.rest = end == std::string_view::npos ? std::string_view() : cursor.rest.substr(end + 1);
            if (!cursor.record.empty()) {
                return true;
            }
        }
        return false;
    };
    // A min-heap on the runs' next records; string_view compares bytes as
    // unsigned char, which is the listings' bytewise order.
    const auto later = [](const Cursor& a, const Cursor& b) { return a.record > b.record; };
    std::vector<Cursor> heap;
    heap.reserve(runs.size());
    for (const std::string_view run : runs) {
        Cursor cursor{{}, run};
        if (advance(cursor)) {
            heap.push_back(cursor);
        }
    }
    std::make_heap(heap.begin(), heap.end(), later);
    char* const begin = out;
    std::string_view written;  // empty, as no record is, until one is written
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& cursor = heap.back();
        if (cursor.record != written) {
            std::memcpy(out, cursor.record.data(), cursor.record.size());
            written = {out, cursor.record.size()};
            out += cursor.record.size();
            *out++ = separator;
        }
        if (advance(cursor)) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
    }
    return static_cast<std::size_t>(out - begin);
}

bool SortedKeys::take(std::string_view key) {
    if (problem_ != Problem::none) {
        return false;
    }
    if (!is_normal_key(key)) {
        problem_ = Problem::not_normal;
        refused_ = key;
        return false;
    }
    if (taken_ == 0) {
        first_ = key;
        first_shared_ = key.size();
        add_component_ends(key, 0, first_ends_);
        last_edge_ = first_ends_;
    } else {
        const std::size_t shared = common_prefix_length(last_, key);
        if (shared < last_.size() &&
            (shared == key.size() || static_cast<unsigned char>(key[shared]) < static_cast<unsigned char>(last_[shared]))) {
            problem_ = Problem::unsorted;
            refused_ = key;
            return false;
        }
        // In sorted order, what first() shares with this key is what it shares
        // with every key from it to this one. A component end of this key
        // there, where first() has none, is a path of both.
        first_shared_ = std::min(first_shared_, shared);
        const std::size_t end = first_shared_;
        if (end > 0 && end < first_.size() && end < key.size() && key[end] == '/' &&
            (first_others_.empty() || first_others_.back() != end)) {
            first_others_.push_back(end);
        }
        // The prefixes of the last key that are paths stay paths of this key
        // as far as the two share bytes; beyond, this key's own ends follow.
        while (!last_edge_.empty() && last_edge_.back() > shared) {
            last_edge_.pop_back();
        }
        add_component_ends(key, shared, last_edge_);
    }
    last_ = key;
    ++taken_;
    return true;
}

std::vector<std::size_t> SortedKeys::first_edge() const {
    std::vector<std::size_t> edge(first_ends_.size() + first_others_.size());
    std::merge(first_ends_.begin(), first_ends_.end(), first_others_.rbegin(), first_others_.rend(), edge.begin());
    return edge;
}

}  // namespace lumindar
