// A listing whose walk runs on a thread of its own, ahead of the caller.
//
// Turning paths into a caller's objects (a Python str for each) costs about
// three times what the walk that spells them costs, and the walk's reads of a
// trie's tables, in no order the processor can foresee, wait on memory. With
// the walk on another processor, the caller only reads the paths in blocks
// the walk filled, one after the other: the listing costs about what making
// the objects costs.
//
// The same serves a listing written out as it is made: the blocks then hold
// each path followed by a separator, ready to be written as they come, in
// any order walk_listing() makes, and the listing never exists whole.
//
// The walk reads the trie only: it must not change until the walk ends
// (for_each_path_walked_ahead() returns, or a WalkAhead is destroyed). At
// most `walk_ahead_blocks` blocks of paths are made and not yet read, each
// about `walk_ahead_block_bytes` long (longer only to hold one longer path),
// so the walk holds little memory whatever the trie's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "listing.hpp"
#include "path_trie.hpp"
#include "table_split.hpp"

namespace lumindar {

// Paths in the order of the walk: path k is bytes[ends[k-1], ends[k]), the
// first starting at 0, its separator last if the walk has one.
struct PathBlock {
    std::string bytes;
    std::vector<std::size_t> ends;
};

constexpr std::size_t walk_ahead_blocks = 16;
constexpr std::size_t walk_ahead_block_bytes = std::size_t{64} << 10;
// Below this many paths a listing walks on the caller's thread: starting a
// thread costs tens of microseconds.
constexpr std::size_t walk_ahead_min_paths = std::size_t{1} << 15;

// Which paths a walk ahead takes, in which order, and what follows each.
struct WalkAheadListing {
    // Without these, the order and the paths of for_each_path(); with them,
    // those of walk_listing().
    bool sorted = false;
    bool directories_only = false;
    std::optional<char> separator;
    // With it, only the children of the tables that it owns, as walk_listing() takes them.
    std::optional<OwnedTables> owned;
};

// The walk of one trie on a thread of its own, read a block at a time on the
// thread that made it. Neither copyable nor movable.
class WalkAhead {
public:
    // Starts the walk. Throws std::system_error when no thread can be started
    // and std::bad_alloc.
    explicit WalkAhead(const PathTrie& trie, WalkAheadListing listing = {});
    // A walk that runs when a thread the caller has calls walk_here(),
    // which returns once the walk has ended or stop() is called. Before it
    // is destroyed, walk_here() must have returned or never be called.
    struct OnCallersThread {};
    WalkAhead(const PathTrie& trie, WalkAheadListing listing, OnCallersThread) noexcept
        : deferred_trie_(&trie), deferred_listing_(std::move(listing)) {}
    void walk_here() { walk(*deferred_trie_, deferred_listing_); }
    // Ends the walk where it is, if it has not ended.
    void stop() noexcept;
    // Stops the walk where it is, if it has not ended, and waits for it.
    ~WalkAhead();
    WalkAhead(const WalkAhead&) = delete;
    WalkAhead& operator=(const WalkAhead&) = delete;

    // The next block, valid until the next call or the destructor; a block
    // without paths once the walk has ended. Passes on what the walk threw
    // (std::bad_alloc), after the paths made before it.
    const PathBlock& next();

    // Whether this process may run on more than one processor, without which
    // a walk ahead only adds the cost of the thread.
    static bool worthwhile() noexcept;

private:
    // Thrown inside the walk to end it early; never leaves the thread.
    struct Stopped {};

    void walk(const PathTrie& trie, WalkAheadListing listing);
    // Waits for a block that has been read, or for stop_; returns it, or null.
    PathBlock* free_block();
    void publish();

    std::mutex mutex_;
    std::condition_variable changed_;
    PathBlock blocks_[walk_ahead_blocks];
    // Blocks are made and read in turn round blocks_: made_ counts those the
    // walk has handed over, read_ those the reader has given back.
    std::size_t made_ = 0;
    std::size_t read_ = 0;
    bool reading_ = false;  // whether the reader holds blocks_[read_ % walk_ahead_blocks]
    const PathBlock none_;  // what next() returns at the end
    bool reader_waits_ = false;
    bool walker_waits_ = false;
    bool ended_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    const PathTrie* deferred_trie_ = nullptr;  // of a walk for walk_here()
    WalkAheadListing deferred_listing_;
    std::thread thread_;  // last: started once every other member is made
};

// Calls `visit(std::string_view path)` for every stored path, in the order
// of for_each_path(), on the calling thread, the walk running ahead on a
// thread of its own when the trie is large enough and a second processor may
// be had (else, or if no thread can be started, on the calling thread). The
// view is valid during the call only; `visit` must not change the trie.
// Whatever `visit` throws is passed on, the walk stopped first.
template <typename Visit>
void for_each_path_walked_ahead(const PathTrie& trie, Visit&& visit) {
    if (trie.count_unique_paths() < walk_ahead_min_paths || !WalkAhead::worthwhile()) {
        for_each_path(trie, visit);
        return;
    }
    std::optional<WalkAhead> ahead;
    try {
        ahead.emplace(trie);
    } catch (const std::system_error&) {
        for_each_path(trie, visit);
        return;
    }
    for (;;) {
        const PathBlock& block = ahead->next();
        if (block.ends.empty()) {
            return;
        }
        std::size_t begin = 0;
        for (const std::size_t end : block.ends) {
            visit(std::string_view(block.bytes.data() + begin, end - begin));
            begin = end;
        }
    }
}

}  // namespace lumindar
