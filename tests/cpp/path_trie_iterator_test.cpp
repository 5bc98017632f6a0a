#include "path_trie_iterator.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

namespace lumindar {
namespace {

std::vector<std::string> drain(PathTrieIterator& iterator) {
    std::vector<std::string> paths;
    for (;;) {
        try {
            paths.push_back(iterator.next());
        } catch (const pybind11::stop_iteration&) {
            return paths;
        }
    }
}

void fill_sample(PathTrie& trie) {
    for (const char* path : {"a/b/c", "a/b/d", "a/e", "/x/y", "/x/z/w", "q"}) {
        trie.insert(path);
    }
}

// Runs `work` on a thread whose stack is far too small for one call frame per
// trie level, so any recursion on depth crashes the test.
void run_on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

TEST(PathTrieIterator, WalksInListingOrderWhenNoDotDot) {
    PathTrie trie;
    fill_sample(trie);
    PathTrieIterator iterator(trie);
    EXPECT_EQ(drain(iterator), trie.get_all_unique_paths());
}

TEST(PathTrieIterator, CopyYieldsTheSameRemainderIndependently) {
    PathTrie trie;
    fill_sample(trie);
    const std::vector<std::string> all = trie.get_all_unique_paths();
    PathTrieIterator original(trie);
    for (int step = 0; step < 3; ++step) {
        original.next();
    }
    PathTrieIterator copy(original);
    const std::vector<std::string> rest(all.begin() + 3, all.end());
    EXPECT_EQ(drain(copy), rest);
    EXPECT_EQ(drain(original), rest);
}

TEST(PathTrieIterator, MoveLeavesTheSourceExhausted) {
    PathTrie trie;
    fill_sample(trie);
    PathTrieIterator source(trie);
    const std::string first = source.next();
    PathTrieIterator moved(std::move(source));
    EXPECT_THROW(source.next(), pybind11::stop_iteration);

    PathTrieIterator assigned(trie);
    assigned = std::move(moved);
    EXPECT_THROW(moved.next(), pybind11::stop_iteration);
    std::vector<std::string> walked = drain(assigned);
    walked.insert(walked.begin(), first);
    EXPECT_EQ(walked, trie.get_all_unique_paths());
}

TEST(PathTrieIterator, EndIsSignalledWithAnEmptyMessageForever) {
    PathTrie trie;
    trie.insert("a");
    PathTrieIterator iterator(trie);
    EXPECT_EQ(iterator.next(), "a");
    for (int call = 0; call < 3; ++call) {
        try {
            iterator.next();
            FAIL() << "no end signalled";
        } catch (const pybind11::stop_iteration& end) {
            EXPECT_STREQ(end.what(), "");
        }
    }
}

TEST(PathTrieIterator, ClearEndsTheWalkEvenAfterRefilling) {
    PathTrie trie;
    fill_sample(trie);
    PathTrieIterator iterator(trie);
    iterator.next();
    iterator.next();
    trie.clear();
    trie.insert("fresh/path");
    EXPECT_THROW(iterator.next(), pybind11::stop_iteration);
    EXPECT_THROW(iterator.next(), pybind11::stop_iteration);
}

TEST(PathTrieIterator, ResumesARebuiltMapAfterTheSameNumberOfEntries) {
    PathTrie trie;
    for (int index = 0; index < 10; ++index) {
        trie.insert("wide/" + std::to_string(index));
    }
    // "wide" is the root's only child; the other slot of the root's map is empty.
    const ChildMap& top = trie.map(trie.root().children());
    const MapNumber wide = (top.occupied(0) ? top.at(0) : top.at(1)).children();
    PathTrieIterator iterator(trie);
    ASSERT_EQ(iterator.next(), "wide");
    for (int step = 0; step < 4; ++step) {
        iterator.next();
    }
    const std::uint32_t capacity_before = trie.map(wide).capacity();
    for (int index = 10; index < 200; ++index) {
        trie.insert("wide/" + std::to_string(index));
    }
    const ChildMap& rebuilt = trie.map(wide);
    ASSERT_NE(rebuilt.capacity(), capacity_before) << "the map was not rebuilt";

    std::vector<std::string> expected;
    std::uint32_t passed = 0;
    for (std::uint32_t slot = 0; slot < rebuilt.capacity(); ++slot) {
        if (rebuilt.occupied(slot) && passed++ >= 4) {
            expected.push_back("wide/" + std::string(rebuilt.at(slot).name()));
        }
    }
    EXPECT_EQ(drain(iterator), expected);
}

TEST(PathTrieIterator, DeepTriesNeedNoCallStackPerLevel) {
    std::string deep;
    for (int level = 0; level < 200'000; ++level) {
        deep += level % 2 ? "../" : "d/";
    }
    std::size_t walked = 0;
    run_on_small_stack([&] {
        PathTrie trie;
        trie.insert(deep);
        PathTrieIterator iterator(trie);
        walked = drain(iterator).size();
    });
    EXPECT_EQ(walked, 200'000u);
}

TEST(PathTrie, ListsAndFreesDeepTriesWithoutCallStackPerLevel) {
    std::string chain;
    for (int level = 0; level < 3000; ++level) {
        chain += "x/";
    }
    std::size_t listed = 0;
    run_on_small_stack([&] {
        PathTrie trie;
        trie.insert(chain);
        for (int level = 0; level < 3000; level += 10) {
            trie.insert(chain.substr(0, 2 * level) + "branch/leaf");
        }
        listed = trie.get_all_unique_paths().size();
    });
    EXPECT_EQ(listed, 3000u + 2 * 300u);
}

}  // namespace
}  // namespace lumindar
