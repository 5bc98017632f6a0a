/*
 * Runs a trie listing on one thread and hands its paths to a reader through a ring of blocks. The
 * walk gets an empty block from free_block(), fills it and hands it over with publish(); each call
 * of next() gives back the block of the call before. One mutex guards the counters and flags,
 * while the blocks' contents are used outside it by whichever side holds them.
 */
#include "walk_ahead.hpp"

#include <sched.h>

#include "thread_state.hpp"

namespace lumindar {

WalkAhead::WalkAhead(const PathTrie& trie, WalkAheadListing listing) {
    thread_ = std::thread([this, &trie, listing] {
        take_thread_state();
        walk(trie, listing);
    });
}

void WalkAhead::stop() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

WalkAhead::~WalkAhead() {
    // Stopping must come before the join: a walk waiting for room in a full ring would otherwise
    // never end. A walk made for walk_here() has no thread to join.
    stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

const PathBlock& WalkAhead::next() {
    std::unique_lock lock(mutex_);
    if (reading_) {
        reading_ = false;
        ++read_;
        // A walk that waits for room is woken once half the blocks are read, so
        // that it makes several before it waits again.
        if (walker_waits_ && made_ - read_ <= walk_ahead_blocks / 2) {
            changed_.notify_all();
        }
    }
    if (made_ == read_ && !ended_) {
        reader_waits_ = true;
        changed_.wait(lock, [this] { return made_ > read_ || ended_; });
        reader_waits_ = false;
    }
    if (made_ > read_) {
        reading_ = true;
        return blocks_[read_ % walk_ahead_blocks];
    }
    // Looked at only once no made block is left unread, so the reader gets those before the
    // exception.
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    return none_;
}

bool WalkAhead::worthwhile() noexcept {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    // A set too small for the machine's processors means many of them.
    return sched_getaffinity(0, sizeof processors, &processors) != 0 || CPU_COUNT(&processors) > 1;
}

PathBlock* WalkAhead::free_block() {
    std::unique_lock lock(mutex_);
    // With 16 blocks unread the walk sleeps until 8 are left. next() tests the same bound before
    // it notifies, so the two must change together.
    if (!stop_ && made_ - read_ == walk_ahead_blocks) {
        walker_waits_ = true;
        changed_.wait(lock, [this] { return stop_ || made_ - read_ <= walk_ahead_blocks / 2; });
        walker_waits_ = false;
    }
    if (stop_) {
        return nullptr;
    }
    // Until it is handed over, the reader does not look at this block.
    PathBlock& block = blocks_[made_ % walk_ahead_blocks];
    block.bytes.clear();
    block.ends.clear();
    return &block;
}

void WalkAhead::publish() {
    bool wake;
    {
        const std::lock_guard lock(mutex_);
        ++made_;
        // A reader that is not waiting needs no wake-up, as it checks made_ under the mutex before
        // it sleeps.
        wake = reader_waits_;
    }
    if (wake) {
        changed_.notify_all();
    }
}

void WalkAhead::walk(const PathTrie& trie, WalkAheadListing listing) {
    std::exception_ptr failure;
    try {
        PathBlock* block = free_block();
        if (block == nullptr) {
            throw Stopped{};
        }
        const auto take = [this, &block, separator = listing.separator](std::string_view path) {
            block->bytes.append(path);
            if (separator) {
                block->bytes += *separator;
            }
            block->ends.push_back(block->bytes.size());
            // Tested after a whole path is added, so no path is split: 100 bytes added to 65,500
            // make a block of 65,600.
            if (block->bytes.size() >= walk_ahead_block_bytes) {
                publish();
                block = free_block();
                if (block == nullptr) {
                    throw Stopped{};
                }
            }
        };
        if (listing.owned) {
            walk_listing<NoCarry>(trie.root(), listing.sorted, listing.directories_only,
                                  [&take](std::string_view path, NoCarry) { take(path); }, *listing.owned);
        } else if (listing.sorted || listing.directories_only) {
            walk_listing<NoCarry>(trie.root(), listing.sorted, listing.directories_only,
                                  [&take](std::string_view path, NoCarry) { take(path); });
        } else {
            for_each_path(trie, take);
        }
        // An empty block must not be handed over, since the reader takes one without paths as the
        // end.
        if (!block->ends.empty()) {
            publish();
        }
    } catch (const Stopped&) {
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Reached after a stop or a failure too, or a waiting reader would sleep forever.
        const std::lock_guard lock(mutex_);
        ended_ = true;
        failure_ = failure;
    }
    changed_.notify_all();
}

}  // namespace lumindar
