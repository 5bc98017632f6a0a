#include "sorted_listing.hpp"

#include <algorithm>
#include <cstring>

#include "listing.hpp"
#include "path_bytes.hpp"

namespace lumindar {

namespace {

// Whether `key` is spelled as the trie lists the path it names (SortedKeys):
// no piece is empty or ".", a leading '/' being the root component. One pass
// over the bytes, as pieces are short and a search call for each costs more.
bool is_normal_key(std::string_view key) noexcept {
    if (key == "/") {
        return true;
    }
    std::size_t start = key.starts_with('/') ? 1 : 0;
    for (std::size_t at = start;; ++at) {
        if (at == key.size() || key[at] == '/') {
            if (at == start || (at == start + 1 && key[start] == '.')) {
                return false;
            }
            if (at == key.size()) {
                return true;
            }
            start = at + 1;
        }
    }
}

// Appends to `ends`, which increase, the ends of the components of a key in
// normal form that lie at or after `from` and after ends.back(): the lengths
// of its prefixes that are paths it implies.
void add_component_ends(std::string_view key, std::size_t from, std::vector<std::size_t>& ends) {
    const auto add = [&ends](std::size_t end) {
        if (end > 0 && (ends.empty() || ends.back() < end)) {
            ends.push_back(end);
        }
    };
    if (from <= 1 && key.starts_with('/')) {
        add(1);  // the root component
    }
    for (std::size_t at = key.find('/', from); at != std::string_view::npos; at = key.find('/', at + 1)) {
        add(at);
    }
    add(key.size());
}

}  // namespace

namespace {

// Calls `take(record)` for every record of `runs` once, in bytewise order,
// as merge_sorted_listings() writes them. The views point into the runs.
template <typename Take>
void for_each_merged_record(std::span<const std::string_view> runs, char separator, Take&& take) {
    // A run's next record, and what is left of the run after it.
    struct Cursor {
        std::string_view record;
        std::string_view rest;
    };
    // The first non-empty record of `rest`, split off it; false when none is left.
    const auto advance = [separator](Cursor& cursor) {
        while (!cursor.rest.empty()) {
            const std::size_t end = cursor.rest.find(separator);
            cursor.record = cursor.rest.substr(0, end);
            cursor.rest = end == std::string_view::npos ? std::string_view() : cursor.rest.substr(end + 1);
            if (!cursor.record.empty()) {
                return true;
            }
        }
        return false;
    };
    // A min-heap on the runs' next records; string_view compares bytes as
    // unsigned char, which is the listings' bytewise order.
    const auto later = [](const Cursor& a, const Cursor& b) { return a.record > b.record; };
    std::vector<Cursor> heap;
    heap.reserve(runs.size());
    for (const std::string_view run : runs) {
        Cursor cursor{{}, run};
        if (advance(cursor)) {
            heap.push_back(cursor);
        }
    }
    std::make_heap(heap.begin(), heap.end(), later);
    std::string_view taken;  // empty, as no record is, until one is taken
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& cursor = heap.back();
        if (cursor.record != taken) {
            taken = cursor.record;
            take(taken);
        }
        if (advance(cursor)) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
    }
}

}  // namespace

std::size_t merge_sorted_listings(std::span<const std::string_view> runs, char separator, char* out) {
    char* const begin = out;
    for_each_merged_record(runs, separator, [&out, separator](std::string_view record) {
        std::memcpy(out, record.data(), record.size());
        out += record.size();
        *out++ = separator;
    });
    return static_cast<std::size_t>(out - begin);
}

std::size_t count_merged_listings(std::span<const std::string_view> runs, char separator) {
    std::size_t count = 0;
    for_each_merged_record(runs, separator, [&count](std::string_view) { ++count; });
    return count;
}

bool SortedKeys::take(std::string_view key) {
    if (problem_ != Problem::none) {
        return false;
    }
    if (!is_normal_key(key)) {
        problem_ = Problem::not_normal;
        refused_ = key;
        return false;
    }
    if (taken_ == 0) {
        first_ = key;
        first_shared_ = key.size();
        add_component_ends(key, 0, first_ends_);
        last_edge_ = first_ends_;
    } else {
        const std::size_t shared = common_prefix_length(last_, key);
        if (shared < last_.size() &&
            (shared == key.size() || static_cast<unsigned char>(key[shared]) < static_cast<unsigned char>(last_[shared]))) {
            problem_ = Problem::unsorted;
            refused_ = key;
            return false;
        }
        // In sorted order, what first() shares with this key is what it shares
        // with every key from it to this one. A component end of this key
        // there, where first() has none, is a path of both.
        first_shared_ = std::min(first_shared_, shared);
        const std::size_t end = first_shared_;
        if (end > 0 && end < first_.size() && end < key.size() && key[end] == '/' &&
            (first_others_.empty() || first_others_.back() != end)) {
            first_others_.push_back(end);
        }
        // The prefixes of the last key that are paths stay paths of this key
        // as far as the two share bytes; beyond, this key's own ends follow.
        while (!last_edge_.empty() && last_edge_.back() > shared) {
            last_edge_.pop_back();
        }
        add_component_ends(key, shared, last_edge_);
    }
    last_ = key;
    ++taken_;
    return true;
}

std::vector<std::size_t> SortedKeys::first_edge() const {
    std::vector<std::size_t> edge(first_ends_.size() + first_others_.size());
    std::merge(first_ends_.begin(), first_ends_.end(), first_others_.rbegin(), first_others_.rend(), edge.begin());
    return edge;
}

bool insert_sorted(PathTrie& trie, std::string_view key, SortedKeys& keys) {
    if (!keys.take(key)) {
        return false;
    }
    trie.insert(key);
    return true;
}

std::size_t insert_sorted_lines(PathTrie& trie, std::string_view data, char separator, SortedKeys& keys) {
    std::size_t inserted = 0;
    while (!data.empty()) {
        const std::size_t end = data.find(separator);
        if (!insert_sorted(trie, data.substr(0, end), keys)) {
            break;
        }
        ++inserted;
        if (end == std::string_view::npos) {
            break;
        }
        data.remove_prefix(end + 1);
    }
    return inserted;
}

std::size_t join_unique_paths_except_prefixes(const PathTrie& trie, std::string_view key, char separator, char* out) {
    char* const start = out;
    for_each_path(trie, [&out, key, separator](std::string_view path) {
        if (key.starts_with(path)) {
            return;
        }
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    });
    return static_cast<std::size_t>(out - start);
}

}  // namespace lumindar
