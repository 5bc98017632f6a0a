// Names that collide in a table hashed under a known key, as an attacker who
// knows the key computes them: every name printed has the top BITS bits of
// its SipHash-1-3 under (K0, K1) at zero, so under that key with no salt all
// of them share one home slot in any table of up to 2^BITS slots.
//
//   craft_names K0 K1 BITS COUNT      (keys in decimal or 0x hex)
//
// Prints COUNT names, one a line, found by trying candidates on every core.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "name_hash.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: craft_names K0 K1 BITS COUNT\n");
        return 2;
    }
    const lumindar::HashKey key{std::strtoull(argv[1], nullptr, 0), std::strtoull(argv[2], nullptr, 0)};
    const unsigned bits = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0));
    const std::size_t count = std::strtoull(argv[4], nullptr, 0);
    if (bits == 0 || bits > 40) {
        std::fprintf(stderr, "craft_names: BITS must be 1 to 40\n");
        return 2;
    }

    std::mutex found_mutex;
    std::vector<std::string> found;  // guarded by found_mutex
    std::atomic<bool> done = false;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned worker = 0; worker < workers; ++worker) {
        threads.emplace_back([&, worker] {
            char name[24];
            for (std::uint64_t candidate = worker; !done.load(std::memory_order_relaxed); candidate += workers) {
                const int length = std::snprintf(name, sizeof name, "c%llx", static_cast<unsigned long long>(candidate));
                if (lumindar::siphash13(key, {name, static_cast<std::size_t>(length)}) >> (64 - bits) == 0) {
                    const std::lock_guard lock(found_mutex);
                    if (found.size() < count) {
                        found.emplace_back(name, static_cast<std::size_t>(length));
                    }
                    if (found.size() == count) {
                        done = true;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& name : found) {
        std::printf("%s\n", name.c_str());
    }
    return 0;
}
