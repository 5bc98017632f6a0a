#include "path_trie_iterator.hpp"

#include <string_view>
#include <utility>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

namespace lumindar {

namespace {

// The path the iterator gives to a child named `component` of a node whose path
// is `parent`.
std::string child_path(const std::string& parent, std::string_view component) {
    if (component == "..") {
        const std::size_t last_slash = parent.rfind('/');
        if (last_slash != std::string::npos && last_slash > 0) {
            return parent.substr(0, last_slash);
        }
        return "/";
    }
    std::string path;
    path.reserve(parent.size() + 1 + component.size());
    path = parent;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += component;
    return path;
}

// Makes `frame`'s cursor valid again if its map has been rebuilt since.
void resume_after_rebuild(IteratorFrame& frame, const ChildMap& children) noexcept {
    if (children.capacity() == frame.end) {
        return;
    }
    frame.end = children.capacity();
    frame.cursor = 0;
    for (std::uint32_t passed = 0; frame.cursor < frame.end; ++frame.cursor) {
        if (children.occupied(frame.cursor) && passed++ == frame.visited) {
            break;
        }
    }
}

}  // namespace

PathTrieIterator::PathTrieIterator(const PathTrie& trie)
    : trie_(&trie), generation_(trie.generation()) {
    push_frame(trie.root(), std::string());
}

PathTrieIterator::PathTrieIterator(PathTrieIterator&& other) noexcept
    : stack_(std::exchange(other.stack_, {})),
      trie_(other.trie_),
      generation_(other.generation_) {}

PathTrieIterator& PathTrieIterator::operator=(PathTrieIterator&& other) noexcept {
    stack_ = std::exchange(other.stack_, {});
    trie_ = other.trie_;
    generation_ = other.generation_;
    return *this;
}

void PathTrieIterator::push_frame(const TrieNode& node, const std::string& path) {
    if (node.children() == 0) {
        return;
    }
    stack_.push_back({node.children(), 0, trie_->map(node.children()).capacity(), path, 0});
}

std::string PathTrieIterator::next() {
    if (!stack_.empty() && trie_->generation() != generation_) {
        stack_.clear();  // the nodes the frames point to are gone
    }
    for (;;) {
        if (stack_.empty()) {
            throw pybind11::stop_iteration();
        }
        IteratorFrame& top = stack_.back();
        const ChildMap& children = trie_->map(top.children);
        resume_after_rebuild(top, children);
        while (top.cursor < top.end && !children.occupied(top.cursor)) {
            ++top.cursor;
        }
        if (top.cursor == top.end) {
            stack_.pop_back();
            continue;
        }
        const TrieNode& child = children.at(top.cursor);
        ++top.cursor;
        ++top.visited;
        std::string path = child_path(top.path, child.name());
        push_frame(child, path);
        return path;
    }
}

}  // namespace lumindar
