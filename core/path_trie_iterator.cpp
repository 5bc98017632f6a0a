#include "path_trie_iterator.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

namespace lumindar {

namespace {

bool is_dot_dot(std::string_view name) noexcept { return name.size() == 2 && name[0] == '.' && name[1] == '.'; }

// How much of a parent's path `parent` a ".." child keeps: up to its last '/',
// or the leading '/' alone; 0 when there is no '/' at all, and the child's path
// is then "/" in place of the parent's.
std::size_t kept_by_dot_dot(std::string_view parent) noexcept {
    const std::size_t last_slash = parent.rfind('/');
    if (last_slash != std::string_view::npos && last_slash > 0) {
        return last_slash;
    }
    return !parent.empty() && parent.front() == '/' ? 1 : 0;
}

constexpr std::string_view root_path = "/";

}  // namespace

PathTrieIterator::PathTrieIterator(PathTrie& trie) : trie_(&trie), generation_(0), sure_version_(0) {
    trie.place_gathered();
    generation_ = trie.generation();
    sure_version_ = trie.version();
    if (trie.root().has_children()) {
        make_room_for_frame();
        push_frame(trie.root(), not_dot_dot, 0);
    }
}

PathTrieIterator::PathTrieIterator(const PathTrieIterator& other)
    : stack_(other.stack_),
      trie_(other.trie_),
      generation_(other.generation_),
      sure_version_(other.sure_version_),
      unsure_(other.unsure_),
      path_(other.path_),
      saved_(other.saved_),
      entering_(other.entering_) {
    // Every path that popping a frame restores must fit without allocating.
    std::size_t longest = path_.size();
    for (const IteratorFrame& frame : stack_) {
        if (frame.kept != not_dot_dot) {
            longest = std::max(longest, frame.kept + frame.saved);
        }
    }
    path_.reserve(longest);
    if (entering_) {
        make_room_to_enter_last();
    }
}

PathTrieIterator& PathTrieIterator::operator=(const PathTrieIterator& other) {
    if (this != &other) {
        PathTrieIterator copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PathTrieIterator::PathTrieIterator(PathTrieIterator&& other) noexcept
    : stack_(std::exchange(other.stack_, {})),
      trie_(other.trie_),
      generation_(other.generation_),
      sure_version_(other.sure_version_),
      unsure_(other.unsure_),
      path_(std::move(other.path_)),
      saved_(std::move(other.saved_)),
      entering_(std::exchange(other.entering_, false)) {}

PathTrieIterator& PathTrieIterator::operator=(PathTrieIterator&& other) noexcept {
    stack_ = std::exchange(other.stack_, {});
    trie_ = other.trie_;
    generation_ = other.generation_;
    sure_version_ = other.sure_version_;
    unsure_ = other.unsure_;
    path_ = std::move(other.path_);
    saved_ = std::move(other.saved_);
    entering_ = std::exchange(other.entering_, false);
    return *this;
}

void PathTrieIterator::make_room_to_enter_last() {
    make_room_for_frame();
    // A ".." child saves what it cuts off its parent's path, at most all of it.
    if (last_is_dot_dot()) {
        saved_.reserve(saved_.size() + stack_.back().path_length);
    }
}

bool PathTrieIterator::last_is_dot_dot() const noexcept { return is_dot_dot(stack_.back().last.view()); }

void PathTrieIterator::enter_last() noexcept {
    const IteratorFrame& top = stack_.back();
    const TrieNode& child = top.children.at((top.start + top.passed - 1) & top.children.mask());
    if (!child.has_children()) {
        return;
    }
    if (!is_dot_dot(child.name())) {
        push_frame(child, not_dot_dot, 0);  // the path buffer holds its path
        return;
    }
    // The children join the resolved path, which takes the parent's place in
    // the buffer; the cut-off bytes are kept to restore it.
    const std::size_t parent_length = top.path_length;
    const std::string_view parent(path_.data(), parent_length);
    const std::size_t kept = kept_by_dot_dot(parent);
    saved_.append(parent.substr(kept));
    path_.resize(kept);
    if (kept == 0) {
        path_ += '/';  // within the short-string capacity
    }
    push_frame(child, kept, parent_length - kept);
}

void PathTrieIterator::push_frame(const TrieNode& node, std::size_t kept, std::size_t saved) noexcept {
    if (node.has_children()) {
        const ChildTable children = node.children();
        stack_.push_back({children, children.start(), 0, trie_->version(), NodeName(), path_.size(), kept, saved});
    }
}

void PathTrieIterator::pop_frame() noexcept {
    const IteratorFrame& frame = stack_.back();
    if (frame.kept != not_dot_dot) {
        path_.resize(frame.kept);
        path_.append(saved_, saved_.size() - frame.saved, frame.saved);
        saved_.resize(saved_.size() - frame.saved);
    }
    stack_.pop_back();
    unsure_ = std::min(unsure_, stack_.size());
}

void PathTrieIterator::note_changes() noexcept {
    if (trie_->version() != sure_version_) {
        sure_version_ = trie_->version();
        unsure_ = stack_.size();
    }
}

void PathTrieIterator::find_top() noexcept {
    const std::size_t top = stack_.size() - 1;
    if (is_current(stack_[top])) {
        unsure_ = top;
        return;
    }
    // The frames from `first` up to the top need finding again; the one below
    // `first`, if any, is current, so its last child is the node of `first`.
    std::size_t first = top;
    while (first > 0 && !is_current(stack_[first - 1])) {
        --first;
    }
    const std::uint64_t version = trie_->version();
    for (std::size_t index = first; index < stack_.size(); ++index) {
        IteratorFrame& frame = stack_[index];
        if (index == 0) {
            frame.children = trie_->root().children();
        } else {
            const IteratorFrame& below = stack_[index - 1];
            frame.children = below.children.at((below.start + below.passed - 1) & below.children.mask()).children();
        }
        frame.start = frame.children.start();
        frame.checked = version;
        if (frame.last.empty()) {
            frame.passed = 0;
            continue;
        }
        // Nodes are never removed, so the last child taken is still there.
        const std::uint32_t slot = frame.children.find(frame.last.key());
        frame.passed = ((slot - frame.start) & frame.children.mask()) + 1;
    }
    unsure_ = first > 0 ? first - 1 : 0;
}

std::string PathTrieIterator::next() {
    std::string path;
    if (!step(&path)) {
        throw pybind11::stop_iteration();
    }
    return path;
}

std::string_view PathTrieIterator::advance() {
    if (const std::optional<std::string_view> path = step(nullptr)) {
        return *path;
    }
    throw pybind11::stop_iteration();
}

std::optional<std::string_view> PathTrieIterator::try_advance() { return step(nullptr); }

std::optional<std::string_view> PathTrieIterator::step(std::string* copy) {
    trie_->place_gathered();
    if (!stack_.empty() && trie_->generation() != generation_) {
        stack_.clear();  // the nodes the frames point to are gone
        entering_ = false;
    }
    if (!stack_.empty()) {
        note_changes();
    }
    // Entering reads the top frame's table; the loop checks whatever frame is on top.
    if (std::exchange(entering_, false)) {
        check_top();
        enter_last();
    }
    for (;;) {
        if (stack_.empty()) {
            return std::nullopt;
        }
        check_top();
        IteratorFrame& top = stack_.back();
        const std::uint32_t slot = top.children.next_in_order(top.start, top.passed);
        if (slot == top.children.capacity()) {
            pop_frame();
            continue;
        }
        // The walk moves past the child before anything that can fail.
        ++top.passed;
        top.last = NodeName(top.children.at(slot));
        const std::size_t parent_length = top.path_length;
        make_room_to_enter_last();  // may move the frames
        const TrieNode& child = stack_.back().children.at(slot);

        std::string_view path;
        if (is_dot_dot(child.name())) {
            const std::string_view parent(path_.data(), parent_length);
            const std::size_t kept = kept_by_dot_dot(parent);
            path = kept > 0 ? parent.substr(0, kept) : root_path;
        } else {
            path_.resize(parent_length);
            if (parent_length != 0 && path_.back() != '/') {
                path_ += '/';
            }
            path_ += child.name();
            path = path_;
        }
        if (copy != nullptr) {
            copy->assign(path);
        }
        entering_ = true;
        return path;
    }
}

}  // namespace lumindar
