#include "name_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "path_trie.hpp"

namespace lumindar {
namespace {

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

// The displacement of every child from its home slot, summed: the probes
// that finding all of them takes.
std::uint64_t probes(const ChildTable& table) {
    std::uint64_t total = 0;
    for (std::uint32_t slot = 0; slot < table.capacity(); ++slot) {
        if (table.occupied(slot)) {
            total += (slot - table.home(table.at(slot).hash())) & table.mask();
        }
    }
    return total;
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

// The names of `directory`'s children, in the trie's order.
std::vector<std::string> children_in_order(const PathTrie& trie, std::string_view directory) {
    const ChildTable root = trie.root().children();
    const ChildTable table = root.at(root.find(trie.key_of(PathTrie::root_salt, directory))).children();
    std::vector<std::string> names;
    std::uint32_t passed = 0;
    const std::uint32_t start = table.start();
    for (std::uint32_t slot; (slot = table.next_in_order(start, passed)) != table.capacity(); ++passed) {
        names.emplace_back(table.at(slot).name());
    }
    return names;
}

std::vector<std::string> random_names(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> names;
    for (std::size_t index = 0; index < count; ++index) {
        names.push_back("n" + std::to_string(random()));
    }
    return names;
}

std::vector<std::string> listing_of(const PathTrie& trie) { return get_all_unique_paths(trie); }

// Inserts `names` into `directory` of `trie` one at a time and returns the
// largest mean displacement from their homes that the directory's children
// had whenever its table was about to grow: the slots that an insertion
// passes, on average, when runs are longest. Random names in a table at most
// 7/8 full are displaced by 3.5 slots on average (tables too small for that
// mean to hold steady are not measured); names that reach a growing table in
// its own order pile up in its first slots, by hundreds.
constexpr std::uint32_t min_measured_capacity = 512;

double worst_mean_displacement(PathTrie& trie, std::string_view directory, const std::vector<std::string>& names) {
    double worst = 0;
    std::uint32_t measured_capacity = 0;
    const std::string prefix = std::string(directory) + "/";
    for (const std::string& name : names) {
        trie.insert(prefix + name);
        const ChildTable root = trie.root().children();
        const ChildTable table = root.at(root.find(trie.key_of(PathTrie::root_salt, directory))).children();
        const bool about_to_grow = table.size() * 8 >= table.capacity() * 7 || table.size() == names.size();
        if (about_to_grow && table.capacity() >= min_measured_capacity && table.capacity() != measured_capacity) {
            measured_capacity = table.capacity();
            worst = std::max(worst, static_cast<double>(probes(table)) / table.size());
        }
    }
    return worst;
}

constexpr double displacement_bound = 8;

TEST(TableOrder, NoListedOrderSlowsATableDown) {
    const HashKey key{0x5eed, 0xfeed};
    PathTrie source(key);
    for (const std::string& name : random_names(1 << 15, 1)) {
        source.insert("dir/" + name);
    }
    const std::vector<std::string> own_order = children_in_order(source, "dir");
    // A run of names that are neighbours in that order: all share their top
    // hash bits in the source's table, a collision crafted from its listing.
    const std::vector<std::string> crafted(own_order.begin(), own_order.begin() + (1 << 12));

    PathTrie other;
    EXPECT_LE(worst_mean_displacement(other, "dir", own_order), displacement_bound) << "another trie";
    EXPECT_LE(worst_mean_displacement(source, "copy", own_order), displacement_bound)
        << "another directory of the same trie";
    PathTrie same_key(key);
    EXPECT_LE(worst_mean_displacement(same_key, "other", crafted), displacement_bound)
        << "another directory under the same key";
    source.clear();
    EXPECT_LE(worst_mean_displacement(source, "dir", own_order), displacement_bound) << "the same trie after clear()";
}

TEST(TableOrder, ASharedKeyWouldLetAListingSlowItsOwnDirectoryDown) {
    // What the keys of their own prevent, and that the measure shows it: the
    // same directory of a trie with the same key, fed its listing order.
    const HashKey key{3, 4};
    PathTrie source(key);
    const std::vector<std::string> names = random_names(1 << 13, 2);
    for (const std::string& name : names) {
        source.insert("dir/" + name);
    }
    PathTrie twin(key);
    EXPECT_GT(worst_mean_displacement(twin, "dir", children_in_order(source, "dir")), 20 * displacement_bound);
    PathTrie shuffled(key);
    EXPECT_LE(worst_mean_displacement(shuffled, "dir", names), displacement_bound);
}

TEST(TableOrder, EachTableIsSaltedByThePathToIt) {
    // The table of a node has the node's own hash as its salt, so one name has
    // other places among its siblings in other directories.
    const HashKey key{5, 6};
    PathTrie trie(key);
    const std::vector<std::string> names = random_names(64, 3);
    for (const char* directory : {"a", "b"}) {
        for (const std::string& name : names) {
            trie.insert(std::string(directory) + "/" + name);
        }
    }
    const std::vector<std::string> in_a = children_in_order(trie, "a");
    EXPECT_NE(in_a, children_in_order(trie, "b"));
    const std::uint64_t salt = trie.name_hash(PathTrie::root_salt, "a");
    for (std::size_t index = 1; index < in_a.size(); ++index) {
        EXPECT_TRUE(trie.key_of(salt, in_a[index - 1]) < trie.key_of(salt, in_a[index])) << index;
    }

    // Two tries under their own keys order one directory differently.
    PathTrie first;
    PathTrie second;
    for (const std::string& name : names) {
        first.insert("a/" + name);
        second.insert("a/" + name);
    }
    EXPECT_NE(children_in_order(first, "a"), children_in_order(second, "a"));
}

TEST(TableOrder, SaltedOrderDependsOnTheKeysAlone) {
    // One key, the same paths in two orders: every table lists alike, and
    // inserting every stored path again changes nothing.
    std::vector<std::string> paths;
    for (const std::string& name : random_names(3000, 4)) {
        paths.push_back(name.substr(0, 3) + "/" + name.substr(3, 2) + "/" + name);
    }
    const HashKey key{7, 8};
    PathTrie forward(key);
    PathTrie backward(key);
    for (const std::string& path : paths) {
        forward.insert(path);
    }
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        backward.insert(*path);
    }
    const std::vector<std::string> listing = listing_of(forward);
    EXPECT_EQ(listing, listing_of(backward));
    for (const std::string& path : listing) {
        forward.insert(path);
    }
    EXPECT_EQ(listing_of(forward), listing);
}

}  // namespace
}  // namespace lumindar
