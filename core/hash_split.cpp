#include "hash_split.hpp"

#include <array>
#include <cstring>

#include "listing.hpp"

namespace lumindar {

namespace {

// The tables of CRC-32 eight bytes a step (slicing by 8): crc_tables[k][b] is
// the CRC register after byte b and then k zero bytes, for zlib's reflected
// polynomial.
constexpr std::array<std::array<std::uint32_t, 256>, 8> crc_tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            tables[k][byte] = (tables[k - 1][byte] >> 8) ^ tables[0][tables[k - 1][byte] & 0xFF];
        }
    }
    return tables;
}();

// Four bytes as a little-endian number, whatever the machine's order.
std::uint32_t little_endian_32(const unsigned char* bytes) noexcept {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// The CRC-32 of the path so far, carried down a walk: each path's is its
// parent's continued over the '/' and the name.
struct Crc {
    std::uint32_t value = 0;
    Crc extended(std::string_view bytes) const noexcept { return {crc32(bytes, value)}; }
    std::uint64_t bucket_hash() const noexcept { return value; }
};

// The keyed hash of the path so far, carried down a walk as Crc is.
struct KeyedHash {
    HashKey key;
    std::uint64_t value = 0;
    KeyedHash extended(std::string_view bytes) const noexcept {
        return {key, siphash13({key.k0, key.k1 ^ value}, bytes)};
    }
    std::uint64_t bucket_hash() const noexcept { return value; }
};

// Calls `visit(path, bucket)` for every stored path, in bytewise order if
// `sorted`, under the hash that `key` chooses.
template <typename Visit>
void walk_buckets(const PathTrie& trie, bool sorted, std::uint32_t buckets, BucketKey key, Visit&& visit) {
    const auto in_bucket = [&](std::string_view path, const auto& hash) {
        visit(path, static_cast<std::uint32_t>(hash.bucket_hash() % buckets));
    };
    if (key) {
        walk_listing<KeyedHash>(trie.root(), sorted, false, in_bucket, EveryTable{}, KeyedHash{*key});
    } else {
        walk_listing<Crc>(trie.root(), sorted, false, in_bucket);
    }
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t previous) noexcept {
    const auto& table = crc_tables;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    std::uint32_t crc = ~previous;
    for (; size >= 8; data += 8, size -= 8) {
        const std::uint32_t low = crc ^ little_endian_32(data);
        const std::uint32_t high = little_endian_32(data + 4);
        crc = table[7][low & 0xFF] ^ table[6][(low >> 8) & 0xFF] ^ table[5][(low >> 16) & 0xFF] ^
              table[4][low >> 24] ^ table[3][high & 0xFF] ^ table[2][(high >> 8) & 0xFF] ^
              table[1][(high >> 16) & 0xFF] ^ table[0][high >> 24];
    }
    for (; size > 0; ++data, --size) {
        crc = (crc >> 8) ^ table[0][(crc ^ *data) & 0xFF];
    }
    return ~crc;
}

std::vector<std::size_t> count_unique_paths_by_hash(const PathTrie& trie, std::uint32_t buckets, BucketKey key) {
    std::vector<std::size_t> counts(buckets);
    walk_buckets(trie, false, buckets, key, [&counts](std::string_view, std::uint32_t bucket) { ++counts[bucket]; });
    return counts;
}

std::vector<std::size_t> joined_sizes_by_hash(const PathTrie& trie, std::uint32_t buckets, BucketKey key) {
    std::vector<std::size_t> sizes(buckets);
    walk_buckets(trie, false, buckets, key,
                 [&sizes](std::string_view path, std::uint32_t bucket) { sizes[bucket] += path.size() + 1; });
    return sizes;
}

std::optional<std::vector<std::size_t>> join_unique_paths_by_hash(const PathTrie& trie, char separator, bool sorted,
                                                                  std::span<char* const> outs,
                                                                  std::span<const std::size_t> room,
                                                                  BucketKey key) {
    std::vector<std::size_t> written(outs.size());
    const auto buckets = static_cast<std::uint32_t>(outs.size());
    bool fits = true;
    walk_buckets(trie, sorted, buckets, key, [&](std::string_view path, std::uint32_t bucket) {
        std::size_t& used = written[bucket];
        // used <= room[bucket] throughout: a path and its separator go in only whole.
        if (path.size() >= room[bucket] - used) {
            fits = false;
            return;
        }
        char* const out = outs[bucket] + used;
        std::memcpy(out, path.data(), path.size());
        out[path.size()] = separator;
        used += path.size() + 1;
    });
    if (!fits) {
        return std::nullopt;
    }
    return written;
}

}  // namespace lumindar
