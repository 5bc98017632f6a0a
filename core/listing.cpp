#include "listing.hpp"

#include <cstring>

namespace lumindar {

namespace {

// Room reserved up front by a listing: a trie of up to this many nodes is listed
// without regrowing the result.
constexpr std::size_t listing_reserve = 4096;

}  // namespace

std::vector<std::string> get_all_unique_paths(const PathTrie& trie) {
    std::vector<std::string> result;
    result.reserve(listing_reserve);
    for_each_path(trie, [&result](std::string_view path) { result.emplace_back(path); });
    return result;
}

void join_unique_paths(const PathTrie& trie, char separator, char* out) {
    for_each_path(trie, [&out, separator](std::string_view path) {
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
}

std::size_t join_paths(const PathTrie& trie, char separator, bool sorted, bool directories_only, char* out) {
    char* const begin = out;
    walk_listing<NoCarry>(trie.root(), sorted, directories_only, [&out, separator](std::string_view path, NoCarry) {
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
    return static_cast<std::size_t>(out - begin);
}

}  // namespace lumindar
