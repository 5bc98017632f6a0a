// libFuzzer harness for the core. The input is read as a program of operations
// on one trie and a few iterators over it: insert a path, clear, list, start an
// iterator, step one, drain all, copy one; insertions and steps come most
// often, half of the insertions gathered into the trie's batch, which the
// listing and every step place first. The harness keeps a model of the trie: every node with its children
// sorted by the trie's own key in their table (hash under the table's salt,
// then name), and for every iterator a model of the walk, which in each table
// takes the smallest key after the last one it took. It checks
//  - after every insertion, the number of paths (at most that while some
//    insertions are gathered, not yet placed);
//  - after every step, that the iterator yields exactly what the model walk
//    does (which enters every node it yields, so that nodes added below the
//    node just yielded come next), and that it never visits a node twice;
//  - at the end of every walk, that it visited every node present when it
//    started, and that the end stays (a walk that saw clear() must be over
//    at once);
//  - on a listing, before a clear and at the end of the input, the whole
//    listing: one string per node, spelled by the join rule, in the model's
//    pre-order, and the joined listings beside it: in that order or sorted,
//    of every path or of those that have a path below them.
// Since the model walk resumes each table after its last key, checking the
// walk against it checks that walks stay exact while the trie grows. Any
// broken check traps, which libFuzzer reports as a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

#include "listing.hpp"
#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace {

using lumindar::PathTrie;
using lumindar::PathTrieIterator;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

using Key = std::pair<std::uint32_t, std::string>;  // orders as lumindar::NameKey

struct ModelNode {
    std::map<Key, std::unique_ptr<ModelNode>> children;
    std::uint64_t born = 0;  // the operation that made it
    std::size_t id = 0;      // its place in the order of making, from 1
};

std::string resolved(const std::string& parent, const std::string& component) {
    if (component == "..") {
        const std::size_t cut = parent.rfind('/');
        return cut != std::string::npos && cut > 0 ? parent.substr(0, cut) : "/";
    }
    return parent.empty() || parent.back() == '/' ? parent + component : parent + "/" + component;
}

// What an iterator must do: in each table, the child with the smallest key
// after the last one taken; a frame for every child taken, so that a node
// added below the node just yielded comes next.
class ModelWalk {
public:
    explicit ModelWalk(const ModelNode& root) {
        if (!root.children.empty()) {
            frames_.push_back({&root, std::nullopt, std::string()});
        }
    }

    std::optional<std::pair<std::string, const ModelNode*>> step() {
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            const auto& children = top.node->children;
            const auto next = top.last ? children.upper_bound(*top.last) : children.begin();
            if (next == children.end()) {
                frames_.pop_back();
                continue;
            }
            top.last = next->first;
            std::string path = resolved(top.path, next->first.second);
            const ModelNode* child = next->second.get();
            // Entered even as a leaf: what is inserted below it before the
            // next step is walked too.
            frames_.push_back({child, std::nullopt, path});
            return std::pair{std::move(path), child};
        }
        return std::nullopt;
    }

private:
    struct Frame {
        const ModelNode* node;
        std::optional<Key> last;
        std::string path;
    };
    std::vector<Frame> frames_;
};

struct Walk {
    PathTrieIterator iterator;
    ModelWalk model;
    std::uint64_t started;
    std::size_t nodes_at_start;
    std::vector<bool> visited;  // by node id
    std::size_t visited_at_start = 0;
    bool cleared = false;
    bool ended = false;
};

class Session {
public:
    // Inserts `path` at once, or through gather(), in which case it counts
    // as inserted from now on: every read below places it first.
    void insert(std::string_view path, bool gathered) {
        if (gathered) {
            trie_.gather(path);
        } else {
            trie_.insert(path);
        }
        ++clock_;
        ModelNode* node = &root_;
        std::uint64_t salt = PathTrie::root_salt;
        const auto descend = [&](std::string_view component) {
            auto& child = node->children[{trie_.key_of(salt, component).hash, std::string(component)}];
            salt = trie_.name_hash(salt, component);
            if (!child) {
                child = std::make_unique<ModelNode>();
                child->born = clock_;
                child->id = ++nodes_;
            }
            node = child.get();
        };
        if (!path.empty() && path.front() == '/') {
            descend("/");
        }
        std::size_t start = 0;
        while (start < path.size()) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string_view piece = path.substr(start, end - start);
            if (!piece.empty() && piece != ".") {
                descend(piece);
            }
            start = end + 1;
        }
        check(trie_.has_gathered() ? trie_.count_unique_paths() <= nodes_ : trie_.count_unique_paths() == nodes_);
    }

    void clear() {
        check_listing();
        trie_.clear();
        root_.children.clear();
        nodes_ = 0;
        ++clock_;
        for (Walk& walk : walks_) {
            walk.cleared = true;
        }
        check(trie_.count_unique_paths() == 0 && trie_.joined_size() == 0 && !trie_.has_gathered());
    }

    // The listing against the model's pre-order, and the joined listing.
    void check_listing() {
        trie_.place_gathered();
        check(!trie_.has_gathered());
        std::vector<std::string> listing;
        for_each_path(trie_, [&listing](std::string_view path) { listing.emplace_back(path); });
        check(listing.size() == nodes_);
        std::string expected_joined;
        // Every path, and whether it has a path below it, in pre-order.
        std::vector<std::pair<std::string, bool>> paths;
        std::size_t index = 0;
        struct Level {
            const ModelNode* node;
            std::map<Key, std::unique_ptr<ModelNode>>::const_iterator next;
            std::string path;
        };
        std::vector<Level> levels{{&root_, root_.children.begin(), std::string()}};
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.node->children.end()) {
                levels.pop_back();
                continue;
            }
            const auto& [key, child] = *level.next++;
            std::string path = level.path;
            if (!path.empty() && path.back() != '/') {
                path += '/';
            }
            path += key.second;
            check(index < listing.size() && listing[index++] == path);
            expected_joined += path + '\n';
            paths.emplace_back(path, !child->children.empty());
            levels.push_back({child.get(), child->children.begin(), std::move(path)});
        }
        std::string joined(trie_.joined_size(), '\0');
        join_unique_paths(trie_, '\n', joined.data());
        check(joined == expected_joined);
        for (const bool sorted : {false, true}) {
            for (const bool directories_only : {false, true}) {
                std::vector<std::string> expected;
                for (const auto& [path, has_children] : paths) {
                    if (has_children || !directories_only) {
                        expected.push_back(path);
                    }
                }
                if (sorted) {
                    std::sort(expected.begin(), expected.end());  // bytewise: char_traits<char> compares unsigned
                }
                std::string joined_paths(trie_.joined_size(), '\0');
                joined_paths.resize(join_paths(trie_, '\0', sorted, directories_only, joined_paths.data()));
                std::string expected_paths;
                for (const std::string& path : expected) {
                    expected_paths += path + '\0';
                }
                check(joined_paths == expected_paths);
            }
        }
    }

    void start() {
        if (walks_.size() == 8) {
            walks_.erase(walks_.begin());
        }
        walks_.push_back({PathTrieIterator(trie_), ModelWalk(root_), clock_, nodes_, {}});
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
    // Whether the walk's end stays: the next steps signal it again, the
    // throwing ones included (which cost more than the rest of a walk, so
    // only the first walk of an input to end tries them).
    bool end_stays(PathTrieIterator& iterator) {
        if (iterator.try_advance()) {
            return false;
        }
        if (std::exchange(end_signals_checked_, true)) {
            return true;
        }
        for (int call = 0; call < 2; ++call) {
            try {
                call == 0 ? static_cast<void>(iterator.next()) : static_cast<void>(iterator.advance());
                return false;
            } catch (const pybind11::stop_iteration& end) {
                if (*end.what() != '\0') {
                    return false;
                }
            }
        }
        return true;
    }

    // An ended walk is not stepped again: ending checks that the end stays.
    void step(Walk& walk) {
        if (walk.ended) {
            return;
        }
        const std::optional<std::string_view> path = walk.iterator.try_advance();
        if (walk.cleared) {
            check(!path && end_stays(walk.iterator));
            walk.ended = true;
            return;
        }
        const auto expected = walk.model.step();
        check(path.has_value() == expected.has_value());
        if (!expected) {
            check(end_stays(walk.iterator));
            check(walk.visited_at_start == walk.nodes_at_start);
            walk.ended = true;
            return;
        }
        check(*path == expected->first);
        const ModelNode& node = *expected->second;
        if (walk.visited.size() <= node.id) {
            walk.visited.resize(2 * node.id + 1);
        }
        check(!walk.visited[node.id]);
        walk.visited[node.id] = true;
        walk.visited_at_start += node.born <= walk.started ? 1 : 0;
    }

    // A fixed key, so that an input always makes the same trie: what fails
    // once fails again.
    // Gathering from the first node on, in batches of at least 4 paths, and
    // inserting at once after reads fewer than 8 insertions apart: an input
    // of a few dozen paths goes through every state of the batch.
    PathTrie trie_{lumindar::HashKey{0x6675a7, 0x7a11}, PathTrie::GatherPolicy{0, 2, 0, 3}};
    ModelNode root_;
    std::size_t nodes_ = 0;
    std::uint64_t clock_ = 0;
    std::vector<Walk> walks_;
    bool end_signals_checked_ = false;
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
        // Mostly insertions and steps; the full listing check is rarer.
        switch (next_byte() % 16) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5: {
                const std::uint8_t form = next_byte();
                const std::size_t length = form % 48;
                std::string path;
                for (std::size_t index = 0; index < length && at < size; ++index) {
                    path += path_byte(next_byte());
                }
                session.insert(path, form >= 0x80);
                break;
            }
            case 6:
                session.clear();
                break;
            case 7:
                session.check_listing();
                break;
            case 8:
            case 9:
                session.start();
                break;
            case 10:
            case 11:
            case 12:
            case 13:
                session.step(next_byte());
                break;
            case 14:
                session.drain_all();
                break;
            case 15:
                session.copy(next_byte());
                break;
        }
    }
    session.check_listing();
    session.drain_all();
    return 0;
}
