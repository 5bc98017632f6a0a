#include "name_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "path_trie.hpp"
#include "test_support.hpp"

namespace lumindar {
namespace {

using test::probes;

// CPython hashes bytes with the same function; with PYTHONHASHSEED=0 its key
// is zero, which gives these values of hash(b"...") (as unsigned). Every
// length of the last word, from 0 to 7 bytes, comes up.
TEST(NameHash, IsSipHash13) {
    const HashKey zero;
    EXPECT_EQ(siphash13(zero, "a"), 4644417185603328019u);
    EXPECT_EQ(siphash13(zero, "ab"), 6148830537548944441u);
    EXPECT_EQ(siphash13(zero, "abc"), 13851880170939887858u);
    EXPECT_EQ(siphash13(zero, "abcd"), 16416137402921954953u);
    EXPECT_EQ(siphash13(zero, "abcde"), 2674923165546153122u);
    EXPECT_EQ(siphash13(zero, "abcdef"), 7070790388344807208u);
    EXPECT_EQ(siphash13(zero, "abcdefg"), 7904145750247929094u);
    EXPECT_EQ(siphash13(zero, "abcdefgh"), 4574395652268504554u);
    EXPECT_EQ(siphash13(zero, "abcdefghi"), 17913969820989044453u);
    EXPECT_EQ(siphash13(zero, "abcdefghijklmno"), 2293029479765367930u);
    EXPECT_EQ(siphash13(zero, "abcdefghijklmnop"), 10733781318231302930u);
    EXPECT_EQ(siphash13(zero, "long-directory-name-of-something"), 125309384664175378u);
    EXPECT_NE(siphash13({1, 0}, "abc"), siphash13(zero, "abc"));
}


// Names that an attacker can compute to collide: all share their home slot in
// a table of 4096 under the unkeyed hash that the trie used to have (the low
// bits of std::hash, folded to 32 bits). Under a keyed hash they must cost no
// more than any other names.
TEST(NameHash, NamesCraftedForAnUnkeyedHashCostNoMoreThanOthers) {
    constexpr int count = 2000;
    PathTrie crafted;
    PathTrie plain;
    int found = 0;
    for (std::uint64_t candidate = 0; found < count; ++candidate) {
        const std::string name = "f" + std::to_string(candidate);
        const std::uint64_t hash = std::hash<std::string_view>{}(name);
        if (((hash ^ (hash >> 32)) & 0xfff) == 0) {
            crafted.insert(name);
            ++found;
        }
        if (candidate < count) {
            plain.insert("r" + std::to_string(candidate));
        }
    }
    ASSERT_EQ(crafted.count_unique_paths(), count);
    const std::uint64_t crafted_probes = probes(crafted.root().children());
    const std::uint64_t plain_probes = probes(plain.root().children());
    EXPECT_LE(crafted_probes, 3 * plain_probes + count) << "plain names: " << plain_probes;
}

TEST(NameHash, EveryTrieAndEveryClearTakesAKeyOfItsOwn) {
    const HashKey first = random_hash_key();
    const HashKey second = random_hash_key();
    EXPECT_TRUE(first.k0 != second.k0 || first.k1 != second.k1);
    const HashKey next = next_hash_key(first);
    EXPECT_TRUE(next.k0 != first.k0 && next.k1 != first.k1);
    EXPECT_NE(next_hash_key(next).k0, next.k0);

    // A trie made with a key hashes its root's names under it, with salt 0.
    const HashKey key{1, 2};
    const PathTrie trie(key);
    EXPECT_EQ(trie.name_hash(PathTrie::root_salt, "name"), siphash13(key, "name"));
    EXPECT_EQ(trie.key_of(PathTrie::root_salt, "name").hash, siphash13(key, "name") >> (64 - name_hash_bits));
}

}  // namespace
}  // namespace lumindar
