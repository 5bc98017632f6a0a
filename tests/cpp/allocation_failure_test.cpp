// The core under injected allocation failures. This executable replaces the
// global operator new with one that can be told to fail on the N-th allocation,
// and counts live allocations so that a leak shows as a non-zero balance.
// Each test sweeps N from the first allocation of an operation until the
// operation succeeds, and checks the state that the failure left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

#include "listing.hpp"
#include "path_trie.hpp"
#include "path_trie_iterator.hpp"
#include "walk_ahead.hpp"

namespace {

long allocations_before_failure = -1;  // negative: no failure armed
bool keep_failing = false;             // fail every allocation once the first failed
long live_allocations = 0;

void arm_failure(long allocations_to_allow, bool persistent = false) {
    allocations_before_failure = allocations_to_allow;
    keep_failing = persistent;
}

// Whether the armed failure has happened.
bool failure_injected() { return allocations_before_failure < 0; }

void disarm_failure() {
    allocations_before_failure = -1;
    keep_failing = false;
}

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_before_failure == 0) {
        if (!keep_failing) {
            allocations_before_failure = -1;
        }
        throw std::bad_alloc();
    }
    if (allocations_before_failure > 0) {
        --allocations_before_failure;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    ++live_allocations;
    return memory;
}

// GCC takes the free() below for a mismatch with operator new, which here is
// this file's own and does use malloc().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        --live_allocations;
        std::free(memory);
    }
}

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

// The other forms go through the two above, so that no allocation of this
// program is made or freed by another library's (a sanitizer's) operators.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { operator delete(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { operator delete(memory); }

namespace lumindar {
namespace {

// Names longer than the short-string buffer, so that keys and paths allocate.
const std::string long_a = "alpha-component-name";
const std::string long_c = "gamma-component-name";

std::set<std::string> listed_set(const PathTrie& trie) {
    const std::vector<std::string> listing = get_all_unique_paths(trie);
    return {listing.begin(), listing.end()};
}

// Collects what `iterator` yields, failing its `allowed`-th allocation if that
// is not negative. Room for the result is made first, so that every injected
// failure hits the iterator itself.
std::vector<std::string> walk(PathTrieIterator& iterator, long allowed = -1,
                              std::size_t* failed_at = nullptr) {
    std::vector<std::string> paths;
    paths.reserve(64);
    if (allowed >= 0) {
        arm_failure(allowed);
    }
    for (;;) {
        try {
            paths.push_back(iterator.next());
        } catch (const pybind11::stop_iteration&) {
            disarm_failure();
            return paths;
        } catch (const std::bad_alloc&) {
            if (failed_at != nullptr) {
                *failed_at = paths.size();
            }
        }
    }
}

// Printed in tools/check's summary, the noun agreeing with the count.
void report_sweep(const char* operation, long points) {
    std::printf("[ swept    ] %s: %ld allocation failure %s\n", operation, points, points == 1 ? "point" : "points");
}

// Calls `attempt(allowed)`, which arms a failure after `allowed` allocations,
// checks what it left and returns whether the failure was injected, for
// allowed = 0, 1, ... until one is not; checks that none leaks and that
// there was a failure point, and reports them.
template <typename Attempt>
void sweep(const char* operation, Attempt attempt) {
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        const long baseline = live_allocations;
        const bool injected = attempt(allowed);
        EXPECT_EQ(live_allocations, baseline) << "after failing allocation " << allowed;
        if (!injected) {
            break;
        }
        ++points;
    }
    EXPECT_GT(points, 0);
    report_sweep(operation, points);
}

TEST(AllocationFailure, InsertKeepsTheNodesMadeBeforeTheFailure) {
    const std::string path = "/" + long_a + "/b/" + long_c + "/d/" + long_a;
    const std::vector<std::string> chain = {"/", "/" + long_a, "/" + long_a + "/b",
                                            "/" + long_a + "/b/" + long_c,
                                            "/" + long_a + "/b/" + long_c + "/d", path};
    const long baseline = live_allocations;
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        PathTrie trie;
        trie.insert("/" + long_a + "/existing");
        trie.insert("relative/" + long_c);
        const std::set<std::string> before = listed_set(trie);
        arm_failure(allowed);
        bool failed = false;
        try {
            trie.insert(path);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        disarm_failure();

        // What stays is what was there, plus a leading part of the new chain.
        const std::set<std::string> after = listed_set(trie);
        std::set<std::string> expected = before;
        std::size_t kept = 0;
        while (kept < chain.size() && after.count(chain[kept]) != 0) {
            expected.insert(chain[kept++]);
        }
        EXPECT_EQ(after, expected) << "after failing allocation " << allowed;
        if (!failed) {
            EXPECT_EQ(kept, chain.size());
            break;
        }
        ++points;
        PathTrieIterator iterator(trie);
        EXPECT_EQ(walk(iterator).size(), after.size());
        trie.insert(path);
        EXPECT_EQ(listed_set(trie).size(), before.size() + 4);
    }
    EXPECT_GT(points, 0);
    EXPECT_EQ(live_allocations, baseline);
    report_sweep("insert", points);
}

TEST(AllocationFailure, BulkInsertionFailsAsOneInsertAPathWould) {
    // Enough paths, in no order, for insert_many() to group them first; each
    // failure falls in the grouping (which then inserts as the paths come)
    // or in the grouped insertion, which must then still have every path
    // before the failing one in. Either way: a leading run of the input is
    // in, nothing the input does not imply, the rest can follow, and no
    // memory is kept.
    std::vector<std::string> paths;
    for (int index = 0; index < 6000; ++index) {
        paths.push_back("d" + std::to_string(index * 7919 % 97) + "/" + long_a + std::to_string(index % 13) + "/f" +
                        std::to_string(index));
    }
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    std::set<std::string> implied;
    {
        PathTrie whole;
        whole.insert_many(views);
        implied = listed_set(whole);
    }
    sweep("insert_many", [&](long allowed) {
        PathTrie trie;
        arm_failure(allowed);
        try {
            trie.insert_many(views);
        } catch (const std::bad_alloc&) {
        }
        const bool injected = failure_injected();
        disarm_failure();
        const std::set<std::string> stored = listed_set(trie);
        std::size_t leading = 0;
        while (leading < paths.size() && stored.count(paths[leading]) != 0) {
            ++leading;
        }
        for (std::size_t index = 0; index < leading; ++index) {
            EXPECT_EQ(stored.count(paths[index]), 1u);
        }
        EXPECT_TRUE(std::includes(implied.begin(), implied.end(), stored.begin(), stored.end()))
            << "after failing allocation " << allowed;
        trie.insert_many(std::span(views).subspan(leading));
        EXPECT_EQ(listed_set(trie), implied) << "after failing allocation " << allowed;
        return injected;
    });
}

TEST(AllocationFailure, PlacingGatheredPathsLosesNone) {
    // Enough paths in no order for the batch to be grouped before it goes
    // in; each failure falls in the grouping (the paths then go in as they
    // came) or in the insertion. Either way the trie holds nothing the paths
    // do not imply, what did not go in stays gathered, and placing again
    // completes the trie.
    std::vector<std::string> paths;
    for (int index = 0; index < 6000; ++index) {
        paths.push_back("d" + std::to_string(index * 7919 % 97) + "/" + long_a + std::to_string(index % 13) + "/f" +
                        std::to_string(index));
    }
    std::set<std::string> implied;
    {
        PathTrie whole;
        for (const std::string& path : paths) {
            whole.insert(path);
        }
        implied = listed_set(whole);
    }
    // Gathers from the first node on, in one batch.
    constexpr PathTrie::GatherPolicy one_batch = {0, 13, 0, 0};
    sweep("place_gathered", [&](long allowed) {
        PathTrie trie(HashKey{11, 12}, one_batch);
        for (const std::string& path : paths) {
            trie.gather(path);
        }
        EXPECT_TRUE(trie.has_gathered());
        const std::size_t before = trie.count_unique_paths();
        arm_failure(allowed);
        bool failed = false;
        try {
            trie.place_gathered();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        const bool injected = failure_injected();
        disarm_failure();
        EXPECT_EQ(trie.has_gathered(), failed) << "after failing allocation " << allowed;
        const std::set<std::string> stored = listed_set(trie);
        EXPECT_GE(stored.size(), before);
        EXPECT_TRUE(std::includes(implied.begin(), implied.end(), stored.begin(), stored.end()))
            << "after failing allocation " << allowed;
        trie.place_gathered();
        EXPECT_EQ(listed_set(trie), implied) << "after failing allocation " << allowed;
        return injected;
    });
}

TEST(AllocationFailure, FailedListingReleasesItsPartialResult) {
    PathTrie trie;
    for (int index = 0; index < 40; ++index) {
        trie.insert(long_a + "/" + std::to_string(index) + "/" + long_c);
    }
    const std::vector<std::string> reference = get_all_unique_paths(trie);
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        const long baseline = live_allocations;
        arm_failure(allowed);
        try {
            const std::vector<std::string> listing = get_all_unique_paths(trie);
            disarm_failure();
            EXPECT_EQ(listing, reference);
            break;
        } catch (const std::bad_alloc&) {
            disarm_failure();
            ++points;
        }
        EXPECT_EQ(live_allocations, baseline) << "after failing allocation " << allowed;
        EXPECT_EQ(get_all_unique_paths(trie), reference);
    }
    EXPECT_GT(points, 0);
    report_sweep("get_all_unique_paths", points);
}

// The failure happens on the walk's own thread (or, at the first point, in
// starting it); the reader gets the paths made before it, then the failure.
// Reading allocates nothing here, so the walk alone counts allocations.
TEST(AllocationFailure, FailedWalkAheadPassesOnThePathsBeforeTheFailure) {
    PathTrie trie;
    for (int index = 0; index < 3000; ++index) {
        trie.insert(long_a + "/" + std::to_string(index) + "/" + long_c + "/" + long_a);
    }
    const std::vector<std::string> reference = get_all_unique_paths(trie);
    ASSERT_GT(trie.joined_size(), 4 * walk_ahead_block_bytes);
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        const long baseline = live_allocations;
        std::size_t read = 0;
        std::size_t mismatches = 0;
        arm_failure(allowed);
        try {
            {
                WalkAhead ahead(trie);
                for (;;) {
                    const PathBlock& block = ahead.next();
                    if (block.ends.empty()) {
                        break;
                    }
                    std::size_t begin = 0;
                    for (const std::size_t end : block.ends) {
                        const std::string_view path(block.bytes.data() + begin, end - begin);
                        mismatches += read >= reference.size() || path != reference[read];
                        ++read;
                        begin = end;
                    }
                }
            }
            disarm_failure();
            EXPECT_EQ(read, reference.size());
            EXPECT_EQ(mismatches, 0u);
            break;
        } catch (const std::bad_alloc&) {
            disarm_failure();
            ++points;
            EXPECT_EQ(mismatches, 0u) << "after failing allocation " << allowed;
        }
        EXPECT_EQ(live_allocations, baseline) << "after failing allocation " << allowed;
    }
    EXPECT_GT(points, 1);
    report_sweep("walk ahead", points);
}

TEST(AllocationFailure, FailedSortedJoinReleasesItsBuffers) {
    PathTrie trie;
    for (int index = 0; index < 40; ++index) {
        trie.insert(long_a + "/" + std::to_string(index) + "/" + long_c);
        trie.insert(std::to_string(index) + "-" + long_c);
    }
    std::vector<std::string> sorted = get_all_unique_paths(trie);
    std::sort(sorted.begin(), sorted.end());
    std::string reference;
    for (const std::string& path : sorted) {
        reference += path + '\n';
    }
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        std::string joined(trie.joined_size(), '\0');
        const long baseline = live_allocations;
        arm_failure(allowed);
        try {
            joined.resize(join_paths(trie, '\n', true, false, joined.data()));
            disarm_failure();
            EXPECT_EQ(joined, reference);
            break;
        } catch (const std::bad_alloc&) {
            disarm_failure();
            ++points;
        }
        EXPECT_EQ(live_allocations, baseline) << "after failing allocation " << allowed;
    }
    EXPECT_GT(points, 0);
    report_sweep("join_paths, sorted", points);
}

TEST(AllocationFailure, FailedStepSkipsThatChildAndTheWalkGoesOn) {
    PathTrie trie;
    for (const std::string& path : {long_a + "/" + long_c + "/x", long_a + "/b", "/" + long_c + "/" + long_a,
                                    long_c}) {
        trie.insert(path);
    }
    const std::vector<std::string> full = get_all_unique_paths(trie);
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        PathTrieIterator iterator(trie);
        std::size_t failed_at = full.size();
        const std::vector<std::string> walked = walk(iterator, allowed, &failed_at);
        if (failed_at == full.size()) {
            EXPECT_EQ(walked, full);
            break;
        }
        ++points;
        // The failed child and its subtree, the run right after it in pre-order,
        // are skipped; everything else comes.
        const std::string& skipped = full[failed_at];
        const std::string below = skipped.back() == '/' ? skipped : skipped + "/";
        std::size_t resume = failed_at + 1;
        while (resume < full.size() && full[resume].starts_with(below)) {
            ++resume;
        }
        std::vector<std::string> expected(full.begin(), full.begin() + failed_at);
        expected.insert(expected.end(), full.begin() + resume, full.end());
        EXPECT_EQ(walked, expected) << "after failing allocation " << allowed;
    }
    EXPECT_GT(points, 0);
    report_sweep("iterator steps", points);
}

TEST(AllocationFailure, FailedInsertionsLeaveLiveWalksExact) {
    // A walk stands in the table of D, which is full, while insertions below
    // D and then E, whose table is full too, fail at every allocation in turn
    // (from there on, every allocation fails). The names do not fit the
    // arena's buffers, so each needs one of its own. A table that grew while
    // the walk kept its old pointer would be walked again as E's, once E's
    // growth takes it from the free list. The failures, a step, a successful
    // insertion: then the rest of the walk.
    const std::string huge(1 << 20, 'h');
    const std::vector<std::string> failing = {"D/" + huge, "E/" + huge};
    long points = 0;
    for (long allowed = 0;; ++allowed) {
        PathTrie trie;
        for (const char* name : {"d1", "d2", "d3", "d4"}) {
            trie.insert(std::string("D/") + name + "/" + long_a);
        }
        for (const char* name : {"e1", "e2"}) {
            trie.insert(std::string("E/") + name + "/" + long_c);
        }
        const std::set<std::string> at_start = listed_set(trie);
        PathTrieIterator iterator(trie);
        std::vector<std::string> walked;
        walked.reserve(64);
        while (walked.empty() || walked.back() != "D") {
            walked.push_back(iterator.next());
        }
        walked.push_back(iterator.next());  // the walk is in D's table
        arm_failure(allowed, /*persistent=*/true);
        bool failed = false;
        for (const std::string& path : failing) {
            try {
                trie.insert(path);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
        disarm_failure();
        // A step with the trie as the failures left it, then one more after
        // an insertion that succeeds and makes the walk find its place again.
        walked.push_back(iterator.next());
        trie.insert("F/g");
        const std::vector<std::string> rest = walk(iterator);
        walked.insert(walked.end(), rest.begin(), rest.end());
        const std::set<std::string> final_paths = listed_set(trie);
        const std::set<std::string> unique(walked.begin(), walked.end());
        EXPECT_EQ(unique.size(), walked.size()) << "a path came twice, failing allocation " << allowed;
        EXPECT_TRUE(std::includes(unique.begin(), unique.end(), at_start.begin(), at_start.end()))
            << "a path present at the start was skipped, failing allocation " << allowed;
        EXPECT_TRUE(std::includes(final_paths.begin(), final_paths.end(), unique.begin(), unique.end()))
            << "a path not in the trie came, failing allocation " << allowed;
        if (!failed) {
            break;
        }
        ++points;
    }
    EXPECT_GT(points, 0);
    report_sweep("insertions under a walk", points);
}

TEST(AllocationFailure, CopiedIteratorRestoresPathsWithoutMemory) {
    // Below the two ".." nodes the iterator's path is "/x"; finishing them
    // restores longer paths, which a copy must be able to hold without memory.
    PathTrie trie;
    trie.insert(long_a + "/" + long_c + "/../../x");
    trie.insert(long_a + "/" + long_c + "/y");
    PathTrieIterator walk(trie);
    const std::vector<std::string> full = [&] {
        PathTrieIterator fresh(trie);
        return lumindar::walk(fresh);
    }();
    const auto at_x = std::find(full.begin(), full.end(), "/x");
    ASSERT_NE(at_x, full.end());
    for (auto step = full.begin(); step <= at_x; ++step) {
        ASSERT_EQ(walk.next(), *step);
    }
    PathTrieIterator copy(walk);
    std::vector<std::string_view> rest;
    rest.reserve(full.size());
    arm_failure(0, /*persistent=*/true);
    for (;;) {
        try {
            rest.push_back(copy.advance());
        } catch (const pybind11::stop_iteration&) {
            break;
        } catch (const std::bad_alloc&) {
        }
    }
    disarm_failure();
    for (const std::string_view path : rest) {
        EXPECT_NE(std::find(at_x + 1, full.end(), path), full.end()) << path;
    }
}

TEST(AllocationFailure, ClearNeedsNoMemory) {
    const long baseline = live_allocations;
    {
        PathTrie trie;
        trie.insert("/" + long_a + "/" + long_c);
        arm_failure(0, /*persistent=*/true);
        trie.clear();
        disarm_failure();
        EXPECT_TRUE(get_all_unique_paths(trie).empty());
    }
    EXPECT_EQ(live_allocations, baseline);
    report_sweep("clear", 1);
}

TEST(AllocationFailure, DestructionWithoutMemoryStillFreesEveryNode) {
    // A branch on every level: tearing this down parks subtrees on a stack,
    // which cannot grow here, so the allocation-free fallback has to do it.
    const long baseline = live_allocations;
    {
        PathTrie trie;
        std::string spine;
        for (int level = 0; level < 2000; ++level) {
            spine += "s/";
            trie.insert(spine + "branch/leaf");
        }
        arm_failure(0, /*persistent=*/true);
    }
    disarm_failure();
    EXPECT_EQ(live_allocations, baseline);
}

}  // namespace
}  // namespace lumindar
