#include "name_hash.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/random.h>

namespace lumindar {

namespace {

std::uint64_t little_endian(std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return word;
    } else {
        return __builtin_bswap64(word);
    }
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One compression round per message word: the "1" of SipHash-1-3.
    void absorb(std::uint64_t word) noexcept {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

}  // namespace

HashKey random_hash_key() {
    HashKey key;
    char* const bytes = reinterpret_cast<char*>(&key);
    std::size_t filled = 0;
    while (filled < sizeof key) {
        const ssize_t got = getrandom(bytes + filled, sizeof key - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "path trie: no random source for its hash key");
        }
        filled += static_cast<std::size_t>(got);
    }
    return key;
}

HashKey next_hash_key(HashKey key) noexcept {
    // SipHash is a pseudorandom function of its key: these outputs tell
    // nothing of the key, and the key's owner alone can compute them.
    return {siphash13(key, "next hash key, k0"), siphash13(key, "next hash key, k1")};
}

std::uint64_t siphash13(HashKey key, std::string_view bytes) noexcept {
    SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                   key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, data += 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        state.absorb(little_endian(word));
    }
    // The last word: the remaining bytes, and the length's low byte on top.
    state.absorb(little_endian_word(data, left) | std::uint64_t{bytes.size()} << 56);
    // Three finalization rounds: the "3".
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace lumindar
