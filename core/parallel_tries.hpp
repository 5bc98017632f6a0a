// Paths inserted into several tries at once, a thread each, and listed as
// one trie of them all would list them: every path once.
//
// Why not a trie each over a slice of the input: in a shuffled listing every
// slice holds files of nearly every directory, so every trie would hold
// nearly every path of the others' directories, and making the union exact
// would cost a lookup in every other trie for each path.
//
// Split (table_split.hpp): each directory, that is each table of children,
// belongs to one job by a keyed hash of its path. A record goes to the trie
// of the job that owns its directory, so that all the files of a directory,
// and their table, lie in one trie; the directories above them lie there
// too, and in every other trie that took a record below them. settle() then
// hands every job the children of its tables that other tries hold (a
// leaf's path, or a directory's with its first child, so that it stays a
// directory): afterwards each path lies in the trie of the job that owns its
// parent's table, and the tries listed with OwnedTables hold every path
// exactly once between them.
//
// Threads: the object starts a thread a job when it is made (JobThreads)
// and keeps them until it is destroyed; where fewer can be started it has a
// job for each it got, and with none, one trie and its work done on the
// caller's thread. insert_lines() and settle() return once every job has
// done its part. The object itself is not
// thread-safe: one caller at a time, and while an insertion started with
// start_insert_lines() runs, or a ParallelListing of it exists, only
// finish_insert_lines() and the destructor may be called.
//
// Failures: std::bad_alloc or std::length_error (a name of 4 GiB) in any
// job is passed on, the lowest failing job's, once every job has ended;
// the tries stay valid and hold part of what was inserted (as
// PathTrie::insert_lines leaves a failed call's records), and settle()
// must be called again before a listing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "path_trie.hpp"
#include "table_split.hpp"
#include "walk_ahead.hpp"

namespace lumindar {

// Threads that each run their part of one task after another, kept from one
// task to the next: a thread started once, when memory is still to be had,
// takes its per-thread state then (thread_state.hpp) and needs none later.
class JobThreads {
public:
    // Starts up to `threads` threads, as many as can be started. Throws
    // std::bad_alloc.
    explicit JobThreads(std::size_t threads);
    // Waits for the task that runs, then ends the threads.
    ~JobThreads();
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    std::size_t size() const noexcept { return threads_.size(); }
    // What each thread's stack takes: the tasks keep their stacks on the
    // heap, and small stacks leave the address space to the tries, where a
    // limit (ulimit -v) counts the default 8 MiB of each.
    static constexpr std::size_t stack_bytes = std::size_t{512} << 10;
    // Has thread k run task(k), for every thread, and returns at once; a
    // task that runs is waited for first. `task` must stay valid until
    // wait() returns.
    void start(const std::function<void(std::size_t)>& task);
    // Waits for the task started last; then passes on the failure of the
    // lowest thread whose part threw, if any.
    void wait();

private:
    void serve(std::size_t thread) noexcept;
    struct Start {
        JobThreads* threads;
        std::size_t thread;
    };
    static void* run_thread(void* start) noexcept;

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::uint64_t tasks_ = 0;  // started so far
    std::size_t running_ = 0;  // threads whose part of the last task has not ended
    bool ending_ = false;
    std::vector<std::exception_ptr> failures_;
    std::vector<Start> starts_;
    std::vector<pthread_t> threads_;
};

class ParallelTries {
public:
    // A trie a job, each under a key of its own, split under a key of its
    // own: `jobs` of them, or as many as threads could be started, or one.
    // Throws std::system_error if there is no random source, std::bad_alloc.
    explicit ParallelTries(std::size_t jobs);
    // Waits for an insertion that was started and not finished.
    ~ParallelTries();
    ParallelTries(const ParallelTries&) = delete;
    ParallelTries& operator=(const ParallelTries&) = delete;

    std::size_t jobs() const noexcept { return tries_.size(); }

    // Inserts every record of `data`, split as PathTrie::insert_lines()
    // splits it, into the trie of its directory's job; returns the number
    // of records, empty ones included.
    std::size_t insert_lines(std::string_view data, char separator);

    // insert_lines() on the jobs' threads, so that the caller can read the
    // next data meanwhile; `data` must stay readable and unchanged until
    // finish_insert_lines() returns. An insertion still running is finished
    // first (and its failure passed on, before this one starts).
    void start_insert_lines(std::string_view data, char separator);
    // Waits for the insertion started last, if any; returns its number of
    // records (0 if none), or passes on its failure.
    std::size_t finish_insert_lines();

    // Hands each job the children of its tables that other tries hold, so
    // that the tries can be listed with their OwnedTables. Needed after the
    // last insertion and before listing() and count(); cheap when called
    // again with no insertion in between.
    void settle();
    bool settled() const noexcept { return settled_; }

    struct Counts {
        std::size_t unique_paths = 0;
        std::size_t directories = 0;  // the unique paths with a path below them
    };
    // Of settled tries: counted by settle().
    const Counts& count() const noexcept { return counts_; }

    // The trie of `job` and which of its tables it lists.
    const PathTrie& trie(std::size_t job) const noexcept { return *tries_[job]; }
    OwnedTables owned(std::size_t job) const noexcept { return {split_, static_cast<std::uint32_t>(job)}; }

private:
    friend class ParallelListing;
    // Routes the records of slice `job` of the data, then, once every job
    // has, inserts those routed to `job`.
    void insert_part(std::size_t job, std::string_view data, char separator);
    // Sends the records of `slice` to the jobs of their directories (routed_); returns their number.
    std::size_t route(std::size_t slice, std::string_view slice_data, char separator);
    // What settle() has one job hand another, to grow on its trie's branch.
    struct Handover {
        std::string bytes;
        std::size_t steps = 0;
        // Adds a step: cut the branch to `keep` nodes, then grow it by `names`.
        void step(std::size_t keep, std::span<const std::string_view> names);
        void put(std::size_t number);
        // The number at bytes[at], moving `at` past it.
        std::size_t take(std::size_t& at) const noexcept;
    };
    Handover& handed(std::size_t from, std::size_t to) noexcept { return handed_[from * jobs() + to]; }
    // Adds to handed() the children of the tables of job's trie that other
    // jobs own.
    void hand_over(std::size_t job);
    // Inserts what the other jobs handed `job`, and counts its tables.
    Counts take_over(std::size_t job);

    JobThreads threads_;
    TableSplit split_;
    std::vector<std::unique_ptr<PathTrie>> tries_;
    // The records of one insertion that slice `from` of the data sends to
    // job `to`, at [from * jobs + to]; kept, with their room, between calls.
    std::vector<std::vector<std::string_view>> routed_;
    std::vector<std::vector<std::string_view>> gathered_;  // of each job, from every slice
    std::vector<Handover> handed_;
    bool settled_ = true;
    Counts counts_;
    // Of the task that the threads run, while it runs.
    std::function<void(std::size_t)> task_;
    bool inserting_ = false;
    std::atomic<std::size_t> inserted_records_ = 0;
    std::vector<std::size_t> slice_bounds_;
    std::unique_ptr<std::barrier<>> barrier_;  // between the two halves of a task
    std::atomic<bool> part_failed_ = false;
};

// The listing of settled ParallelTries, a block at a time, each path
// followed by `separator`: in bytewise order if `sorted`, else each trie's
// paths in its own order, the tries' blocks interleaved; only the
// directories if `directories_only`. Each trie is walked on its job's
// thread (a WalkAhead), or with one job on the caller's, joined whole at
// the start. The tries must not change while it exists.
class ParallelListing {
public:
    // Starts the walks on the tries' threads. Throws std::bad_alloc.
    ParallelListing(ParallelTries& tries, bool sorted, bool directories_only, char separator);
    // Stops the walks where they are and waits for them.
    ~ParallelListing();
    ParallelListing(const ParallelListing&) = delete;
    ParallelListing& operator=(const ParallelListing&) = delete;

    // The next whole paths of the listing, each with its separator; empty
    // at the end. Valid until the next call. Passes on what a walk threw
    // (std::bad_alloc).
    std::string_view next();
    // The paths that next() has returned.
    std::size_t paths() const noexcept { return paths_; }

    // What a sorted listing gathers before next() returns it.
    static constexpr std::size_t merged_bytes = std::size_t{256} << 10;

private:
    struct Source {
        std::unique_ptr<WalkAhead> ahead;  // or, without threads, the whole listing in `whole`
        PathBlock whole;
        const PathBlock* block = nullptr;  // being read; null once the source has ended
        std::size_t path = 0;  // the next one in `block`
    };
    // Moves `source` on to its next block; false once it has ended.
    bool refill(Source& source);
    // The next path of `source` without its separator.
    std::string_view current(const Source& source) const noexcept;
    std::string_view next_merged();

    ParallelTries& tries_;
    std::vector<Source> sources_;
    std::function<void(std::size_t)> walks_;  // the task of the tries' threads
    bool sorted_;
    char separator_;
    std::vector<std::size_t> unread_;  // the sources not yet ended, unsorted
    std::size_t turn_ = 0;  // of unread_: the source whose block comes next
    std::vector<std::size_t> heap_;  // of sources, by current path, sorted
    bool started_ = false;
    std::string merged_;
    std::size_t paths_ = 0;
};

}  // namespace lumindar
