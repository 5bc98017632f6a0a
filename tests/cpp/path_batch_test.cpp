/*
 * Checks the order in which PathBatch hands out paths: scattered input comes out grouped by
 * directory, with each directory's paths in input order, while sorted input stays as it is. Both
 * tests call group() once and then walk the positions. The batch works on views, so the vector of
 * strings must outlive it.
 */
#include "path_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace lumindar {
namespace {

using test::directory_of;
using test::listing;
using test::ordered_listing;
using test::views;

TEST(PathBatch, GroupsEachDirectoryInInputOrder) {
    std::vector<std::string> paths = listing(20'000, 1);
    const std::vector<std::string_view> input = views(paths);
    PathBatch batch({1, 2});
    batch.group(input);
    ASSERT_TRUE(batch.regrouped());
    ASSERT_EQ(batch.size(), input.size());
    std::vector<bool> seen(input.size());
    std::map<std::string, std::size_t> last_index;  // of each directory
    std::size_t directory_changes = 0;
    // As many positions as inputs and no index twice: together these show that no path is lost.
    for (std::size_t position = 0; position < batch.size(); ++position) {
        const std::size_t index = batch.input_index(position);
        ASSERT_FALSE(seen[index]) << "input path " << index << " twice";
        seen[index] = true;
        ASSERT_EQ(batch.at(position), input[index]);
        const std::string directory = directory_of(input[index]);
        // try_emplace() leaves an existing entry alone, so last->second is still the directory's
        // previous index, to be compared before it is overwritten.
        const auto [last, first_time] = last_index.try_emplace(directory, index);
        if (!first_time) {
            ASSERT_LT(last->second, index) << "directory " << directory << " out of input order";
            last->second = index;
        }
        directory_changes += position > 0 && directory != directory_of(batch.at(position - 1)) ? 1 : 0;
    }
    // Grouped: directories change about as often as there are directories,
    // with a few more where two share a bucket.
    EXPECT_LT(directory_changes, 2 * last_index.size());
}

TEST(PathBatch, KeepsGroupedInputAsItComes) {
    const std::vector<std::string> paths = ordered_listing(20'000, 2, false);
    const std::vector<std::string_view> input = views(paths);
    PathBatch batch({1, 2});
    batch.group(input);
    EXPECT_FALSE(batch.regrouped());
    for (std::size_t position = 0; position < batch.size(); ++position) {
        // Compares addresses, not text: the listing holds equal paths, and a swap of two would
        // otherwise go unnoticed.
        ASSERT_EQ(batch.at(position).data(), input[position].data());
    }
}

}  // namespace
}  // namespace lumindar
