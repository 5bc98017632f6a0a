/*
 * Checks that records spread over the tries of several jobs list and count as the same records in
 * one PathTrie do. The helpers build both sides: one_trie_listing() gives the expected text,
 * listed() drains a ParallelListing, and same_listing() reports where the two part. ParallelTries
 * is used in a fixed order: insert, by insert_lines() or a start and finish pair, then settle(),
 * then list or count; a further insertion calls for settle() again. The last test takes JobThreads
 * by itself: how it passes on a failure and then runs another task.
 */
#include "parallel_tries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "path_trie.hpp"
#include "test_support.hpp"

namespace lumindar {
namespace {

// The separator follows the last path too, so two results can be appended without merging two
// records; no paths give an empty string.
std::string joined(const std::vector<std::string>& paths, char separator) {
    std::string data;
    for (const std::string& path : paths) {
        data += path;
        data += separator;
    }
    return data;
}

// What one trie of the same records lists, sorted, each path followed by '\n'.
std::string one_trie_listing(std::string_view data, char separator, bool directories_only) {
    PathTrie trie;
    trie.insert_lines(data, separator);
    // The buffer needs its size before join_paths() writes through data(). The length returned
    // then cuts off what was not used, as when directories_only leaves paths out.
    std::string listing(trie.joined_size(), '\0');
    listing.resize(join_paths(trie, '\n', true, directories_only, listing.data()));
    return listing;
}

std::string listed(ParallelTries& tries, bool sorted, bool directories_only) {
    ParallelListing listing(tries, sorted, directories_only, '\n');
    std::string all;
    // An empty block marks the end. A block is copied into `all` before next() is called again.
    for (std::string_view block = listing.next(); !block.empty(); block = listing.next()) {
        all += block;
    }
    return all;
}

// Equal listings, or the first line where they part (a whole listing in a
// failure's message would be megabytes).
testing::AssertionResult same_listing(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    // This form of std::mismatch takes no end for the second range, so the first is cut to the
    // shorter length. If one listing is a prefix of the other, `at` is that length.
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(std::min(actual.size(), expected.size())),
                      expected.begin())
            .first -
        actual.begin());
    const std::size_t line = actual.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = line == std::string::npos ? 0 : line + 1;
    return testing::AssertionFailure() << "listings of " << actual.size() << " and " << expected.size()
                                       << " bytes part at line " << std::ranges::count(actual.substr(0, from), '\n')
                                       << ": " << actual.substr(from, 80) << " against " << expected.substr(from, 80);
}

// Text that is not empty must end in '\n': without it find() returns npos, end + 1 wraps to 0 and
// the loop starts over.
std::string sorted_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return joined(lines, '\n');
}

// Listings in both orders, with the pieces every rule of insertion treats
// apart, in several chunks; jobs from one to more than there are
// directories at the top.
class ParallelTriesTest : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(ParallelTriesTest, ListAndCountWhatOneTrieOfTheSameRecordsHolds) {
    const auto [jobs, shuffled] = GetParam();
    const std::string data = joined(test::ordered_listing(60'000, 3, shuffled), '\n');
    ParallelTries tries(jobs);
    std::size_t records = 0;
    // Chunks cut at record boundaries, the last without its final separator.
    std::size_t start = 0;
    // The shares are sixteenths, so the cuts fall near 7/16, 10/16 and 15/16 of data, each moved
    // past the next newline to keep records whole. data ends in '\n' and the search starts no
    // later than that byte, so find() succeeds.
    for (const std::size_t share : {7u, 3u, 5u}) {
        std::size_t end = data.find('\n', std::min(data.size() - 1, start + data.size() * share / 16)) + 1;
        tries.start_insert_lines(std::string_view(data).substr(start, end - start), '\n');
        records += tries.finish_insert_lines();
        start = end;
    }
    records += tries.insert_lines(std::string_view(data).substr(start, data.size() - start - 1), '\n');
    tries.settle();
    // Records are counted, not distinct paths: repeats count, and so does the last record, which
    // has no separator.
    EXPECT_EQ(records, 60'000u);
    for (const bool directories_only : {false, true}) {
        const std::string expected = one_trie_listing(data, '\n', directories_only);
        EXPECT_TRUE(same_listing(listed(tries, true, directories_only), expected));
        // The test expects no order of the unsorted listing, so its lines are sorted before they
        // are compared.
        EXPECT_TRUE(same_listing(sorted_lines(listed(tries, false, directories_only)), expected));
    }
    const auto lines = [](const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); };
    EXPECT_EQ(tries.count().unique_paths, lines(one_trie_listing(data, '\n', false)));
    EXPECT_EQ(tries.count().directories, lines(one_trie_listing(data, '\n', true)));
}

// Eight runs: four numbers of jobs, each with sorted and with shuffled input.
INSTANTIATE_TEST_SUITE_P(Jobs, ParallelTriesTest,
                         testing::Combine(testing::Values(1u, 2u, 3u, 16u), testing::Bool()));

TEST(ParallelTries, BranchesDeeperThanTheSplitAndDirectoriesHeldOnlyElsewhere) {
    // Below the split's depth a branch lies in one trie; above it, a
    // directory whose own table another job owns holds nothing in that
    // job's trie but what the handover brings.
    std::vector<std::string> paths;
    std::string deep;
    for (std::size_t level = 0; level < 3 * TableSplit::owned_depth; ++level) {
        deep += "level" + std::to_string(level) + "/";
        paths.push_back(deep + "file");
        paths.push_back("/" + deep + "x/");
    }
    for (std::size_t top = 0; top < 200; ++top) {
        paths.push_back("top" + std::to_string(top) + "/mid/leaf" + std::to_string(top));
        // 200 records but 7 distinct paths, each coming 28 or 29 times, below top0 to top6, which
        // the line above fills as well.
        paths.push_back("top" + std::to_string(top % 7) + "/./mid//other");
    }
    const std::string data = joined(paths, '\0');
    for (const std::size_t jobs : {2u, 5u}) {
        ParallelTries tries(jobs);
        tries.insert_lines(data, '\0');
        tries.settle();
        EXPECT_TRUE(same_listing(listed(tries, true, false), one_trie_listing(data, '\0', false))) << jobs;
        EXPECT_TRUE(same_listing(listed(tries, true, true), one_trie_listing(data, '\0', true))) << jobs;
    }
}

TEST(ParallelTries, InsertionsAfterAListingAreListedOnceSettledAgain) {
    const std::string first = joined(test::listing(5'000, 8), '\n');
    const std::string second = joined(test::listing(5'000, 9), '\n');
    ParallelTries tries(4);
    tries.insert_lines(first, '\n');
    tries.settle();
    EXPECT_TRUE(same_listing(listed(tries, true, false), one_trie_listing(first, '\n', false)));
    tries.insert_lines(second, '\n');
    EXPECT_FALSE(tries.settled());
    tries.settle();
    // Appending works because `first` ends in a separator; otherwise its last record and the first
    // of `second` would become one path.
    EXPECT_TRUE(same_listing(listed(tries, true, false), one_trie_listing(first + second, '\n', false)));
}

TEST(ParallelTries, EmptyInputAndEmptyRecords) {
    ParallelTries tries(3);
    EXPECT_EQ(tries.insert_lines("", '\n'), 0u);
    // Four separators end four records and all are counted, though "/" is the one that leaves a
    // path. As the root, it does not count among the directories.
    EXPECT_EQ(tries.insert_lines("\n\n.\n/\n", '\n'), 4u);
    tries.settle();
    EXPECT_EQ(listed(tries, false, false), "/\n");
    EXPECT_EQ(tries.count().unique_paths, 1u);
    EXPECT_EQ(tries.count().directories, 0u);
}

TEST(JobThreads, AFailingPartIsPassedOnOnceEveryPartHasEnded) {
    JobThreads threads(6);
    ASSERT_EQ(threads.size(), 6u);
    std::vector<int> ran(6, 0);
    // A thread writes its own int, so no lock is needed, and it writes before it may throw, so a
    // failed part still shows as run. Threads 3, 4 and 5 throw, but wait() passes on one
    // exception.
    const std::function<void(std::size_t)> task = [&ran](std::size_t thread) {
        ran[thread] = 1;
        if (thread >= 3) {
            throw std::runtime_error(std::to_string(thread));
        }
    };
    threads.start(task);
    try {
        threads.wait();
        ADD_FAILURE() << "no failure passed on";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "3");  // the lowest thread's
    }
    EXPECT_EQ(ran, std::vector<int>(6, 1));
    // The threads serve the next task as they did the first.
    const std::function<void(std::size_t)> count = [&ran](std::size_t thread) { ran[thread] = 2; };
    threads.start(count);
    threads.wait();
    // Twos cannot be left over from the first task, so they show that all six threads ran again
    // after the failure.
    EXPECT_EQ(ran, std::vector<int>(6, 2));
}

}  // namespace
}  // namespace lumindar
