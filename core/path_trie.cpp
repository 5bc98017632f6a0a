#include "path_trie.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "path_bytes.hpp"
#include "system_memory.hpp"

namespace lumindar {

namespace {

// The component that a leading separator stands for; the only name holding '/'.
constexpr std::string_view root_component = "/";

}  // namespace

PathTrie::PathTrie() : PathTrie(random_hash_key()) {}

PathTrie::PathTrie(HashKey key, GatherPolicy gather_policy)
    : hash_key_(key), gather_policy_(gather_policy), tables_(system_memory()) {}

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

void PathTrie::grow_branch(std::string_view name) {
    if (branch_version_ != tables_.version()) {
        branch_.clear();
    }
    TrieNode* parent = &root_;
    std::uint64_t salt = root_salt;
    std::size_t path_length = name.size();
    if (!branch_.empty()) {
        const BranchStep& last = branch_.back();
        parent = last.node;
        salt = last.salt;
        path_length += last.path_length + (last.bare ? 0 : 1);
    }
    // The chain of the last insertion may run through the table that changes.
    chain_valid_ = false;
    const std::size_t nodes_before = tables_.size();
    const std::uint64_t hash = name_hash(salt, name);
    TrieNode& child = tables_.get_or_create_child(*parent, name, hash);
    if (tables_.size() != nodes_before) {
        path_bytes_ += path_length;
    }
    branch_.push_back({&child, hash, path_length, name == root_component});
    branch_version_ = tables_.version();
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
        const std::size_t nodes_before = tables_.size();
        path_length += (bare ? 0 : 1) + name.size();
        bare = name == root_component;
        const std::uint64_t hash = name_hash(salt, name);
        node = &tables_.get_or_create_child(*node, name, hash);
        salt = hash;
        if (tables_.size() != nodes_before) {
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
    const std::size_t reads_apart = std::size_t{1} << gather_policy_.reads_apart_log2;
    if (gathered_since_read_ < reads_apart && ++gathered_since_read_ == reads_apart) {
        reads_interleave_ = false;
    }
    if (grouping_ >= 0 || reads_interleave_ || tables_.size() < (std::size_t{1} << gather_policy_.from_nodes_log2) ||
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
                                                                  tables_.size() >> gather_policy_.nodes_per_path_log2));
    if (pending_->size() >= limit || pending_->bytes() + path.size() > bulk_batch_bytes) {
        place_batch();
    }
    pending_->add(path);
    last_gathered_ = true;
}

void PathTrie::place_batch() {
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
    pending.rewind();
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
    gathered_since_read_ = 0;
    reads_interleave_ = false;
    grouping_ = 0;
    tables_.release();
    root_ = TrieNode();
    path_bytes_ = 0;
    chain_valid_ = false;
    std::string().swap(last_path_);
    std::vector<ChainStep>().swap(last_chain_);
    std::vector<BranchStep>().swap(branch_);
    ++generation_;
}

}  // namespace lumindar
