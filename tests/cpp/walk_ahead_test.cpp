#include "walk_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listing.hpp"
#include "path_trie.hpp"
#include "test_support.hpp"

namespace lumindar {
namespace {

using test::listing;

// A listing of more paths than a walk ahead starts for, taking more than
// twice as many blocks as it keeps, and a path longer than a block: the
// block that holds it grows to it.
class WalkAhead : public testing::Test {
protected:
    WalkAhead() {
        for (const std::string& path : listing(3 * walk_ahead_min_paths, 11)) {
            trie.insert("a-directory-whose-name-makes-each-path-long/" + path);
        }
        const std::string long_name(walk_ahead_block_bytes * 3 / 4, 'n');
        trie.insert(long_name + "/" + long_name + "/" + long_name);
    }

    PathTrie trie;
};

std::vector<std::string> walked_here(const PathTrie& trie) {
    std::vector<std::string> paths;
    for_each_path(trie, [&paths](std::string_view path) { paths.emplace_back(path); });
    return paths;
}

TEST_F(WalkAhead, ListsWhatTheWalkOnTheCallingThreadLists) {
    const std::vector<std::string> expected = walked_here(trie);
    ASSERT_GT(expected.size(), walk_ahead_min_paths);

    std::vector<std::string> ahead;
    for_each_path_walked_ahead(trie, [&ahead](std::string_view path) { ahead.emplace_back(path); });
    EXPECT_EQ(ahead, expected);

    PathTrie small;
    small.insert("a/b");
    std::vector<std::string> listed;
    for_each_path_walked_ahead(small, [&listed](std::string_view path) { listed.emplace_back(path); });
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "a/b"}));
}

// A reader slower than the walk fills every block, so the walk waits for
// room and is woken again; the paths come through in order all the same.
TEST_F(WalkAhead, AReaderThatFallsBehindGetsEveryPathInOrder) {
    const std::vector<std::string> expected = walked_here(trie);
    std::vector<std::string> read;
    lumindar::WalkAhead ahead(trie);
    for (std::size_t blocks = 0;; ++blocks) {
        const PathBlock& block = ahead.next();
        if (block.ends.empty()) {
            EXPECT_GT(blocks, 2 * walk_ahead_blocks);
            break;
        }
        if (blocks % (walk_ahead_blocks / 2) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::size_t begin = 0;
        for (const std::size_t end : block.ends) {
            read.emplace_back(block.bytes, begin, end - begin);
            begin = end;
        }
    }
    EXPECT_EQ(read, expected);
    EXPECT_TRUE(ahead.next().ends.empty());
}

// Each of these would hang the test if the walk were not stopped; the test's
// time limit turns that into a failure.
TEST_F(WalkAhead, StopsWhenTheReaderGivesUp) {
    std::size_t visited = 0;
    EXPECT_THROW(for_each_path_walked_ahead(trie,
                                            [&visited](std::string_view) {
                                                if (++visited == 1000) {
                                                    throw std::runtime_error("enough");
                                                }
                                            }),
                 std::runtime_error);
    EXPECT_EQ(visited, 1000u);

    for (const std::size_t blocks_read : {std::size_t{0}, std::size_t{1}, 2 * walk_ahead_blocks}) {
        lumindar::WalkAhead ahead(trie);
        for (std::size_t index = 0; index < blocks_read; ++index) {
            ASSERT_FALSE(ahead.next().ends.empty());
        }
    }
    EXPECT_EQ(walked_here(trie).size(), trie.count_unique_paths());
}

}  // namespace
}  // namespace lumindar
