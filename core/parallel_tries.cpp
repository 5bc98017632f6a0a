#include "parallel_tries.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "listing.hpp"
#include "path_bytes.hpp"
#include "thread_state.hpp"

namespace lumindar {

namespace {

// The place (TableSplit) of the directory of `record`: of its components
// but the last, split as PathTrie::insert() splits a path.
TableSplit::Place directory_place(const TableSplit& split, std::string_view record) noexcept {
    TableSplit::Place directory = TableSplit::root();
    TableSplit::Place path = TableSplit::root();
    std::size_t start = 0;
    if (record.starts_with('/')) {
        path = split.child(path, "/");
        start = 1;
    }
    while (start < record.size()) {
        const std::size_t end = find_separator(record, start);
        const std::string_view piece = record.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            directory = path;
            path = split.child(path, piece);
        }
        start = end + 1;
    }
    return directory;
}

// The bounds of `slices` slices of `data` that start after a separator: whole records each.
std::vector<std::size_t> slice_bounds(std::string_view data, char separator, std::size_t slices) {
    std::vector<std::size_t> bounds(slices + 1, data.size());
    bounds[0] = 0;
    for (std::size_t slice = 1; slice < slices; ++slice) {
        const std::size_t from = std::max(bounds[slice - 1], data.size() / slices * slice);
        const std::size_t found = from == 0 ? 0 : data.find(separator, from - 1);
        bounds[slice] = found == std::string_view::npos ? data.size() : (from == 0 ? 0 : found + 1);
    }
    return bounds;
}

// Calls visit(branch, place) for the root and every node with children, in
// pre-order: `branch` holds the nodes from the root's child down to the node
// (empty for the root), and `place` is the node's (TableSplit).
template <typename Visit>
void for_each_directory(const TrieNode& root, const TableSplit& split, Visit&& visit) {
    struct Level {
        ChildTable children;
        std::uint32_t start;
        std::uint32_t passed;
        TableSplit::Place place;
    };
    if (!root.has_children()) {
        return;
    }
    std::vector<const TrieNode*> branch;
    std::vector<Level> levels;
    visit(std::span<const TrieNode* const>(), TableSplit::root());
    levels.push_back({root.children(), root.children().start(), 0, TableSplit::root()});
    while (!levels.empty()) {
        Level& level = levels.back();
        const std::uint32_t slot = level.children.next_in_order(level.start, level.passed);
        if (slot == level.children.capacity()) {
            levels.pop_back();
            if (!branch.empty()) {
                branch.pop_back();
            }
            continue;
        }
        ++level.passed;
        const TrieNode& child = level.children.at(slot);
        if (!child.has_children()) {
            continue;
        }
        const TableSplit::Place place = split.child(level.place, child.name());
        branch.push_back(&child);
        visit(std::span<const TrieNode* const>(branch), place);
        levels.push_back({child.children(), child.children().start(), 0, place});
    }
}

// Calls visit(child) for every child in `children`.
template <typename Visit>
void for_each_child(const ChildTable& children, Visit&& visit) {
    const std::uint32_t start = children.start();
    for (std::uint32_t passed = 0;; ++passed) {
        const std::uint32_t slot = children.next_in_order(start, passed);
        if (slot == children.capacity()) {
            return;
        }
        visit(children.at(slot));
    }
}

}  // namespace

JobThreads::JobThreads(std::size_t threads) {
    threads_.reserve(threads);
    starts_.reserve(threads);
    failures_.resize(threads);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        throw std::bad_alloc();
    }
    pthread_attr_setstacksize(&attributes, stack_bytes);
    for (std::size_t thread = 0; thread < threads; ++thread) {
        starts_.push_back({this, thread});
        pthread_t id;
        if (pthread_create(&id, &attributes, run_thread, &starts_.back()) != 0) {
            // As many threads as there could be: the others' jobs are not made.
            break;
        }
        threads_.push_back(id);
    }
    pthread_attr_destroy(&attributes);
    failures_.resize(threads_.size());
}

void* JobThreads::run_thread(void* start) noexcept {
    const Start& where = *static_cast<const Start*>(start);
    where.threads->serve(where.thread);
    return nullptr;
}

JobThreads::~JobThreads() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return running_ == 0; });
        ending_ = true;
    }
    changed_.notify_all();
    for (const pthread_t thread : threads_) {
        pthread_join(thread, nullptr);
    }
}

void JobThreads::start(const std::function<void(std::size_t)>& task) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return running_ == 0; });
        task_ = &task;
        ++tasks_;
        running_ = threads_.size();
        std::fill(failures_.begin(), failures_.end(), nullptr);
    }
    changed_.notify_all();
}

void JobThreads::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
    task_ = nullptr;
    for (std::exception_ptr& failure : failures_) {
        if (failure) {
            std::rethrow_exception(std::exchange(failure, nullptr));
        }
    }
}

void JobThreads::serve(std::size_t thread) noexcept {
    take_thread_state();
    std::uint64_t done = 0;
    for (;;) {
        const std::function<void(std::size_t)>* task;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ending_ || tasks_ != done; });
            if (ending_) {
                return;
            }
            done = tasks_;
            task = task_;
        }
        std::exception_ptr failure;
        try {
            (*task)(thread);
        } catch (...) {
            failure = std::current_exception();
        }
        bool last;
        {
            const std::lock_guard lock(mutex_);
            failures_[thread] = failure;
            last = --running_ == 0;
        }
        if (last) {
            changed_.notify_all();
        }
    }
}

ParallelTries::ParallelTries(std::size_t jobs)
    : threads_(std::max<std::size_t>(jobs, 1)),
      split_{random_hash_key(), static_cast<std::uint32_t>(std::max<std::size_t>(threads_.size(), 1))},
      routed_(split_.jobs * split_.jobs),
      gathered_(split_.jobs),
      handed_(split_.jobs * split_.jobs),
      barrier_(std::make_unique<std::barrier<>>(static_cast<std::ptrdiff_t>(split_.jobs))) {
    tries_.reserve(split_.jobs);
    for (std::size_t job = 0; job < split_.jobs; ++job) {
        tries_.push_back(std::make_unique<PathTrie>());
    }
}

ParallelTries::~ParallelTries() {
    // The task reads members that go before the threads do.
    if (inserting_ && threads_.size() != 0) {
        try {
            threads_.wait();
        } catch (...) {
            // Its failure goes with it: nobody asked for the insertion's result.
        }
    }
}

std::size_t ParallelTries::insert_lines(std::string_view data, char separator) {
    start_insert_lines(data, separator);
    return finish_insert_lines();
}

void ParallelTries::start_insert_lines(std::string_view data, char separator) {
    finish_insert_lines();
    settled_ = false;
    if (threads_.size() == 0) {
        // No thread: the caller inserts, as one trie does.
        inserting_ = true;
        inserted_records_ = tries_[0]->insert_lines(data, separator);
        return;
    }
    slice_bounds_ = slice_bounds(data, separator, jobs());
    part_failed_ = false;
    task_ = [this, data, separator](std::size_t job) { insert_part(job, data, separator); };
    threads_.start(task_);
    inserting_ = true;
}

std::size_t ParallelTries::finish_insert_lines() {
    if (!inserting_) {
        return 0;
    }
    inserting_ = false;
    if (threads_.size() != 0) {
        threads_.wait();
    }
    return inserted_records_.exchange(0);
}

void ParallelTries::insert_part(std::size_t job, std::string_view data, char separator) {
    const std::size_t jobs = this->jobs();
    if (jobs == 1) {
        // Nothing to route: the trie's own bulk insertion, which knows sorted input.
        inserted_records_ += tries_[0]->insert_lines(data, separator);
        return;
    }
    std::size_t records = 0;
    try {
        records = route(job, data.substr(slice_bounds_[job], slice_bounds_[job + 1] - slice_bounds_[job]), separator);
    } catch (...) {
        // Every job reaches the barrier, or the others would wait for ever.
        part_failed_ = true;
        barrier_->arrive_and_wait();
        throw;
    }
    barrier_->arrive_and_wait();
    if (part_failed_) {
        return;
    }
    std::vector<std::string_view>& mine = gathered_[job];
    mine.clear();
    for (std::size_t slice = 0; slice < jobs; ++slice) {
        const std::vector<std::string_view>& part = routed_[slice * jobs + job];
        mine.insert(mine.end(), part.begin(), part.end());
    }
    tries_[job]->insert_many(mine);
    // The views point into the caller's data, which is not kept.
    mine.clear();
    inserted_records_ += records;
}

// Each slice's records go to the job of their directory, in their order,
// so that a sorted listing comes sorted to every trie.
std::size_t ParallelTries::route(std::size_t slice, std::string_view rest, char separator) {
    const std::size_t jobs = this->jobs();
    for (std::size_t to = 0; to < jobs; ++to) {
        routed_[slice * jobs + to].clear();
    }
    std::size_t records = 0;
    // Neighbours in a sorted listing share their directory: its owner is
    // found once for all of them. The bytes before the last '/' are the
    // directory when a component follows them.
    std::string_view last_directory;
    std::uint32_t last_owner = 0;
    bool known = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find(separator);
        const std::string_view record = rest.substr(0, end);
        const void* slash = record.empty() ? nullptr : memrchr(record.data(), '/', record.size());
        const std::size_t cut =
            slash == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(slash) - record.data()) + 1;
        const std::string_view last = record.substr(cut);
        const bool plain = !last.empty() && last != ".";
        if (!plain || !known || record.substr(0, cut) != last_directory) {
            last_owner = split_.owner(directory_place(split_, record));
            known = plain;
            last_directory = record.substr(0, cut);
        }
        routed_[slice * jobs + last_owner].push_back(record);
        ++records;
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return records;
}

void ParallelTries::settle() {
    if (settled_) {
        return;
    }
    const std::size_t jobs = this->jobs();
    std::vector<Counts> counts(jobs);
    if (threads_.size() == 0) {
        counts[0] = take_over(0);
    } else {
        part_failed_ = false;
        task_ = [this, &counts](std::size_t job) {
            try {
                hand_over(job);
            } catch (...) {
                part_failed_ = true;
                barrier_->arrive_and_wait();
                throw;
            }
            barrier_->arrive_and_wait();
            if (!part_failed_) {
                counts[job] = take_over(job);
            }
        };
        threads_.start(task_);
        threads_.wait();
    }
    counts_ = {};
    for (const Counts& part : counts) {
        counts_.unique_paths += part.unique_paths;
        counts_.directories += part.directories;
    }
    settled_ = true;
}

// What one job hands another: steps of a branch (PathTrie::grow_branch), each
// a depth to cut the branch back to and the names to grow it by, as varints
// and names. The steps come in the order of a walk, so each keeps what the
// step before built of the same branch, and a node's name goes to a job at
// most once, whatever its depth: the handover is linear in the trie.
void ParallelTries::Handover::step(std::size_t keep, std::span<const std::string_view> names) {
    put(keep);
    put(names.size());
    for (const std::string_view name : names) {
        put(name.size());
        bytes.append(name);
    }
    ++steps;
}

void ParallelTries::Handover::put(std::size_t number) {
    do {
        const auto low = static_cast<char>(number & 0x7f);
        number >>= 7;
        bytes += static_cast<char>(low | (number != 0 ? 0x80 : 0));
    } while (number != 0);
}

std::size_t ParallelTries::Handover::take(std::size_t& at) const noexcept {
    std::size_t number = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        number |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return number;
        }
    }
}

// The children of a table that another job owns are that job's, and it may
// hold none of them: each goes to it, a directory with its first child,
// which keeps it one where only other tries hold what lies below it.
void ParallelTries::hand_over(std::size_t job) {
    for (std::size_t to = 0; to < jobs(); ++to) {
        handed(job, to) = {};
    }
    if (jobs() == 1) {
        return;
    }
    // How much of the current branch each job's handover has built: its
    // first kept[to] nodes.
    std::vector<std::size_t> kept(jobs(), 0);
    std::vector<std::string_view> names;
    for_each_directory(tries_[job]->root(), split_, [&](std::span<const TrieNode* const> branch, TableSplit::Place place) {
        // The branch's last node is new to every handover.
        for (std::size_t& depth : kept) {
            depth = std::min(depth, branch.empty() ? 0 : branch.size() - 1);
        }
        const std::uint32_t owner = split_.owner(place);
        if (owner == job) {
            return;
        }
        Handover& out = handed(job, owner);
        std::size_t& depth = kept[owner];
        const ChildTable children = branch.empty() ? tries_[job]->root().children() : branch.back()->children();
        for_each_child(children, [&](const TrieNode& child) {
            names.clear();
            for (std::size_t at = depth; at < branch.size(); ++at) {
                names.push_back(branch[at]->name());
            }
            names.push_back(child.name());
            if (child.has_children()) {
                const ChildTable below = child.children();
                std::uint32_t passed = 0;
                names.push_back(below.at(below.next_in_order(below.start(), passed)).name());
            }
            out.step(depth, names);
            depth = branch.size();
        });
    });
}

ParallelTries::Counts ParallelTries::take_over(std::size_t job) {
    PathTrie& trie = *tries_[job];
    for (std::size_t from = 0; from < jobs(); ++from) {
        Handover& in = handed(from, job);
        trie.cut_branch(0);
        std::size_t at = 0;
        for (std::size_t step = 0; step < in.steps; ++step) {
            trie.cut_branch(in.take(at));
            const std::size_t count = in.take(at);
            for (std::size_t name = 0; name < count; ++name) {
                const std::size_t size = in.take(at);
                trie.grow_branch(std::string_view(in.bytes).substr(at, size));
                at += size;
            }
        }
        in = {};
    }
    trie.cut_branch(0);
    Counts counts;
    for_each_directory(trie.root(), split_, [&](std::span<const TrieNode* const> branch, TableSplit::Place place) {
        if (split_.owner(place) != job) {
            return;
        }
        const ChildTable children = branch.empty() ? trie.root().children() : branch.back()->children();
        counts.unique_paths += children.size();
        for_each_child(children, [&counts](const TrieNode& child) { counts.directories += child.has_children(); });
    });
    return counts;
}

ParallelListing::ParallelListing(ParallelTries& tries, bool sorted, bool directories_only, char separator)
    : tries_(tries), sorted_(sorted), separator_(separator) {
    sources_.resize(tries.jobs());
    for (std::size_t job = 0; job < tries.jobs(); ++job) {
        const WalkAheadListing listing{sorted, directories_only, separator, tries.owned(job)};
        Source& source = sources_[job];
        if (tries.threads_.size() != 0) {
            source.ahead = std::make_unique<WalkAhead>(tries.trie(job), listing, WalkAhead::OnCallersThread{});
            continue;
        }
        PathBlock& whole = source.whole;
        walk_listing<NoCarry>(
            tries.trie(job).root(), sorted, directories_only,
            [&whole, separator](std::string_view path, NoCarry) {
                whole.bytes += path;
                whole.bytes += separator;
                whole.ends.push_back(whole.bytes.size());
            },
            tries.owned(job));
    }
    if (tries.threads_.size() != 0) {
        walks_ = [this](std::size_t job) { sources_[job].ahead->walk_here(); };
        tries.threads_.start(walks_);
    }
}

ParallelListing::~ParallelListing() {
    if (!walks_) {
        return;
    }
    for (Source& source : sources_) {
        source.ahead->stop();
    }
    try {
        tries_.threads_.wait();
    } catch (...) {
        // A walk's failure was passed on by next(), or nobody asked for more.
    }
}

bool ParallelListing::refill(Source& source) {
    source.path = 0;
    if (source.ahead) {
        source.block = &source.ahead->next();
    } else {
        // The whole listing is the one block, once.
        source.block = source.block == nullptr ? &source.whole : nullptr;
    }
    if (source.block != nullptr && source.block->ends.empty()) {
        source.block = nullptr;
    }
    return source.block != nullptr;
}

std::string_view ParallelListing::current(const Source& source) const noexcept {
    const std::size_t begin = source.path == 0 ? 0 : source.block->ends[source.path - 1];
    return std::string_view(source.block->bytes).substr(begin, source.block->ends[source.path] - 1 - begin);
}

std::string_view ParallelListing::next() {
    if (sorted_) {
        return next_merged();
    }
    if (!started_) {
        started_ = true;
        unread_.resize(sources_.size());
        std::iota(unread_.begin(), unread_.end(), 0);
    }
    while (!unread_.empty()) {
        turn_ %= unread_.size();
        Source& source = sources_[unread_[turn_]];
        if (!refill(source)) {
            // The source itself stays: its walk may still be returning.
            unread_.erase(unread_.begin() + static_cast<std::ptrdiff_t>(turn_));
            continue;
        }
        ++turn_;
        paths_ += source.block->ends.size();
        return source.block->bytes;
    }
    return {};
}

// A merge of the tries' sorted listings, which share no path: the smallest
// current path of all sources goes next.
std::string_view ParallelListing::next_merged() {
    const auto after = [this](std::size_t a, std::size_t b) { return current(sources_[b]) < current(sources_[a]); };
    if (!started_) {
        started_ = true;
        heap_.reserve(sources_.size());
        for (std::size_t index = 0; index < sources_.size(); ++index) {
            if (refill(sources_[index])) {
                heap_.push_back(index);
            }
        }
        std::make_heap(heap_.begin(), heap_.end(), after);
    }
    merged_.clear();
    while (!heap_.empty() && merged_.size() < merged_bytes) {
        std::pop_heap(heap_.begin(), heap_.end(), after);
        Source& source = sources_[heap_.back()];
        merged_ += current(source);
        merged_ += separator_;
        ++paths_;
        if (++source.path < source.block->ends.size() || refill(source)) {
            std::push_heap(heap_.begin(), heap_.end(), after);
        } else {
            heap_.pop_back();
        }
    }
    return merged_;
}

}  // namespace lumindar
