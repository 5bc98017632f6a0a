#include "path_trie.hpp"

#include <utility>

namespace lumindar {

namespace {

// The component that a leading separator stands for; the only key holding '/'.
constexpr std::string_view root_component = "/";

// Room reserved up front by a listing: a trie of up to this many nodes, with
// paths up to this many bytes, is listed without regrowing the result or buffer.
constexpr std::size_t listing_reserve = 4096;

// Moves a parked subtree onto the stack; false if the stack cannot grow.
bool park(std::vector<std::unique_ptr<TrieNode>>& parked, std::unique_ptr<TrieNode>& subtree) noexcept {
    try {
        parked.push_back(std::move(subtree));
        return true;
    } catch (...) {
        return false;  // push_back left `subtree` untouched
    }
}

}  // namespace

TrieNode::~TrieNode() {
    // The subtree is taken apart from the top. A node is freed only once its map
    // is empty, so no destructor below this one finds anything to free and the
    // depth of the tree never reaches the call stack. `map` is the map being
    // emptied: this node's own, or that of `holder`.
    if (children.empty()) {
        return;
    }
    std::vector<std::unique_ptr<TrieNode>> parked;  // subtrees waiting their turn
    std::unique_ptr<TrieNode> holder;
    ChildMap* map = &children;
    for (;;) {
        if (map->empty()) {
            if (parked.empty()) {
                return;
            }
            holder = std::move(parked.back());  // frees the previous holder, now a leaf
            parked.pop_back();
            map = &holder->children;
            continue;
        }
        std::unique_ptr<TrieNode> child = std::move(map->begin()->second);
        map->erase(map->begin());
        if (child->children.empty()) {
            continue;  // a leaf, freed right here
        }
        if (!map->empty() && !park(parked, child)) {
            // Out of memory for the stack: hand the remaining siblings to a leaf
            // of `child` instead, which needs no allocation, and go on with it.
            TrieNode* leaf = child.get();
            while (!leaf->children.empty()) {
                leaf = leaf->children.begin()->second.get();
            }
            leaf->children.swap(*map);
        }
        if (child) {
            // `*map` is empty now, so the holder it belongs to is freed as a leaf;
            // a chain is taken apart in constant space this way.
            holder = std::move(child);
            map = &holder->children;
        }
    }
}

TrieNode& TrieNode::get_or_create_child(std::string_view component) {
    if (auto found = children.find(component); found != children.end()) {
        return *found->second;
    }
    // The child exists before its entry does, so a failed insertion can never
    // leave an entry without a node.
    auto child = std::make_unique<TrieNode>();
    TrieNode& created = *child;
    children.emplace(std::string(component), std::move(child));
    return created;
}

void PathTrie::insert(std::string_view path) {
    if (path.empty()) {
        return;
    }
    TrieNode* node = &root_;
    std::size_t start = 0;
    if (path.front() == '/') {
        node = &node->get_or_create_child(root_component);
        start = 1;
    }
    // One pass over the path: each piece is looked up as soon as it is found,
    // straight from the caller's bytes.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            node = &node->get_or_create_child(piece);
        }
        start = end + 1;
    }
}

void PathTrie::clear() noexcept {
    // The fresh map is in place before the old tree is freed.
    TrieNode old_root;
    old_root.children.swap(root_.children);
    ++generation_;
}

std::vector<std::string> PathTrie::get_all_unique_paths() const {
    std::vector<std::string> result;
    result.reserve(listing_reserve);
    std::string buffer;
    buffer.reserve(listing_reserve);
    collect_paths(root_, buffer, result);
    return result;
}

void PathTrie::collect_paths(const TrieNode& node, std::string& buffer,
                             std::vector<std::string>& result) {
    // One level for each node on the current branch whose children are being
    // visited; `path_length` is the length of that node's path in `buffer`, so
    // cutting the buffer back to it undoes whatever the last child appended.
    struct Level {
        TrieNode::ChildMap::const_iterator cursor;
        TrieNode::ChildMap::const_iterator end;
        std::size_t path_length;
    };
    std::vector<Level> levels;
    levels.push_back({node.children.begin(), node.children.end(), buffer.size()});
    while (!levels.empty()) {
        Level& level = levels.back();
        buffer.resize(level.path_length);
        if (level.cursor == level.end) {
            levels.pop_back();
            continue;
        }
        const auto& [component, child] = *level.cursor;
        ++level.cursor;
        if (!buffer.empty() && buffer.back() != '/') {
            buffer += '/';
        }
        buffer += component;
        result.push_back(buffer);
        if (!child->children.empty()) {
            levels.push_back({child->children.begin(), child->children.end(), buffer.size()});
        }
    }
}

}  // namespace lumindar
