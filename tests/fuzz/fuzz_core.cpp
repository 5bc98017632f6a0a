// libFuzzer harness for the core. The input is read as a program of operations
// on one trie and a few iterators over it: insert a path, clear, list, start an
// iterator, step one, drain all, copy one. After each operation the harness
// checks the core against a model of the stored nodes kept here:
//  - the listing holds one string per model node, no string twice, each spelled
//    by the join rule, in a pre-order of the model's tree;
//  - an iterator whose trie has not changed since it started yields exactly the
//    listing's sequence with ".." resolved;
//  - an iterator whose trie was cleared is exhausted; one whose trie only grew
//    yields only paths of existing nodes and ends within a bound.
// Any broken check traps, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace {

using lumindar::PathTrie;
using lumindar::PathTrieIterator;
using Node = std::vector<std::string>;  // a node as its chain of components

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The nodes that the paths inserted since the last clear imply.
std::set<Node> model_insert(std::set<Node> nodes, std::string_view path) {
    Node chain;
    if (!path.empty() && path.front() == '/') {
        chain.push_back("/");
        nodes.insert(chain);
    }
    std::string piece;
    for (std::size_t index = 0; index <= path.size(); ++index) {
        if (index == path.size() || path[index] == '/') {
            if (!piece.empty() && piece != ".") {
                chain.push_back(piece);
                nodes.insert(chain);
            }
            piece.clear();
        } else {
            piece += path[index];
        }
    }
    return nodes;
}

std::string spelled(const Node& node) {
    std::string text;
    for (const std::string& component : node) {
        if (!text.empty() && text.back() != '/') {
            text += '/';
        }
        text += component;
    }
    return text;
}

std::string resolved(const std::string& parent, const std::string& component) {
    if (component == "..") {
        const std::size_t cut = parent.rfind('/');
        return cut != std::string::npos && cut > 0 ? parent.substr(0, cut) : "/";
    }
    return parent.empty() || parent.back() == '/' ? parent + component : parent + "/" + component;
}

// Checks the listing against the model; returns what an iterator must yield.
std::vector<std::string> check_listing(const PathTrie& trie, const std::set<Node>& nodes) {
    const std::vector<std::string> listing = trie.get_all_unique_paths();
    std::map<std::string, Node> by_spelling;
    for (const Node& node : nodes) {
        by_spelling.emplace(spelled(node), node);
    }
    check(by_spelling.size() == nodes.size());
    check(listing.size() == nodes.size());
    std::set<std::string> seen;
    std::vector<Node> branch;
    std::map<Node, std::string> iterator_path;
    std::vector<std::string> expected;
    for (const std::string& path : listing) {
        check(seen.insert(path).second);
        const auto found = by_spelling.find(path);
        check(found != by_spelling.end());
        const Node& node = found->second;
        const Node parent(node.begin(), node.end() - 1);
        while (!branch.empty() && branch.back() != parent) {
            branch.pop_back();
        }
        check(parent.empty() ? branch.empty() : !branch.empty());
        branch.push_back(node);
        const std::string parent_path = parent.empty() ? std::string() : iterator_path.at(parent);
        expected.push_back(iterator_path[node] = resolved(parent_path, node.back()));
    }
    return expected;
}

struct Walk {
    PathTrieIterator iterator;
    std::vector<std::string> expected;  // valid while `trie_changed` is false
    std::size_t position = 0;
    bool trie_changed = false;
    bool cleared = false;
    bool ended = false;
    std::size_t steps_since_change = 0;
};

class Session {
public:
    void insert(std::string_view path) {
        trie_.insert(path);
        nodes_ = model_insert(std::move(nodes_), path);
        for (Walk& walk : walks_) {
            walk.trie_changed = true;
            walk.steps_since_change = 0;
        }
        refresh();
    }

    void clear() {
        trie_.clear();
        nodes_.clear();
        for (Walk& walk : walks_) {
            walk.trie_changed = walk.cleared = true;
        }
        refresh();
    }

    void refresh() {
        expected_ = check_listing(trie_, nodes_);
        existing_paths_ = {expected_.begin(), expected_.end()};
    }

    void start() {
        if (walks_.size() == 8) {
            walks_.erase(walks_.begin());
        }
        walks_.push_back({PathTrieIterator(trie_), expected_});
    }

    void copy(std::size_t which) {
        if (!walks_.empty() && walks_.size() < 8) {
            Walk copied = walks_[which % walks_.size()];
            walks_.push_back(std::move(copied));
        }
    }

    void step(std::size_t which) {
        if (!walks_.empty()) {
            step(walks_[which % walks_.size()]);
        }
    }

    void drain_all() {
        for (Walk& walk : walks_) {
            while (!walk.ended) {
                step(walk);
            }
        }
    }

private:
    void step(Walk& walk) {
        std::string path;
        try {
            path = walk.iterator.next();
        } catch (const pybind11::stop_iteration&) {
            check(walk.trie_changed || walk.position == walk.expected.size());
            walk.ended = true;
            return;
        }
        check(!walk.ended && !walk.cleared);
        if (!walk.trie_changed) {
            check(walk.position < walk.expected.size() && path == walk.expected[walk.position]);
            ++walk.position;
            return;
        }
        check(existing_paths_.count(path) != 0);
        // Once the trie stops changing, each frame left on the stack visits at
        // most the entries of its map, so the rest of the walk is at most the
        // depth (under 64 for paths this short) times the number of nodes.
        check(++walk.steps_since_change <= 64 * (nodes_.size() + 1));
    }

    PathTrie trie_;
    std::set<Node> nodes_;
    std::vector<std::string> expected_;
    std::set<std::string> existing_paths_;
    std::vector<Walk> walks_;
};

// Bytes of an inserted path: mostly a small alphabet rich in '/' and '.', so
// that separators, dots and shared prefixes are common; otherwise raw.
char path_byte(std::uint8_t byte) {
    static constexpr char alphabet[] = {'a', 'b', 'c', 'd', '/', '/', '/', '.', '.', ' ', '\0'};
    return byte < 0xc0 ? alphabet[byte % sizeof alphabet] : static_cast<char>(byte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Session session;
    std::size_t at = 0;
    auto next_byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        switch (next_byte() % 7) {
            case 0: {
                const std::size_t length = next_byte() % 48;
                std::string path;
                for (std::size_t index = 0; index < length && at < size; ++index) {
                    path += path_byte(next_byte());
                }
                session.insert(path);
                break;
            }
            case 1:
                session.clear();
                break;
            case 2:
                session.refresh();
                break;
            case 3:
                session.start();
                break;
            case 4:
                session.step(next_byte());
                break;
            case 5:
                session.drain_all();
                break;
            case 6:
                session.copy(next_byte());
                break;
        }
    }
    session.drain_all();
    return 0;
}
