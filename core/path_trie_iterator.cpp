#include "path_trie_iterator.hpp"

#include <string_view>
#include <utility>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

namespace lumindar {

namespace {

// Makes `path` the path the iterator gives to a child named `component` of a
// node whose path is `parent`; `path` keeps its capacity from step to step.
void spell_child_path(std::string& path, const std::string& parent, std::string_view component) {
    if (component == "..") {
        const std::size_t last_slash = parent.rfind('/');
        if (last_slash != std::string::npos && last_slash > 0) {
            path.assign(parent, 0, last_slash);
        } else {
            path.assign("/");
        }
        return;
    }
    path.assign(parent);
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += component;
}

// Makes `frame`'s cursor valid again if its map has been rebuilt since.
void resume_after_rebuild(IteratorFrame& frame, const ChildMap& children) noexcept {
    if (children.capacity() == frame.end) {
        return;
    }
    frame.end = children.capacity();
    frame.cursor = children.next_occupied(0);
    for (std::uint32_t passed = 0; passed < frame.visited && frame.cursor < frame.end; ++passed) {
        frame.cursor = children.next_occupied(frame.cursor + 1);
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
      generation_(other.generation_),
      current_(std::move(other.current_)) {}

PathTrieIterator& PathTrieIterator::operator=(PathTrieIterator&& other) noexcept {
    stack_ = std::exchange(other.stack_, {});
    trie_ = other.trie_;
    generation_ = other.generation_;
    current_ = std::move(other.current_);
    return *this;
}

void PathTrieIterator::push_frame(const TrieNode& node, const std::string& path) {
    if (node.children() == 0) {
        return;
    }
    stack_.push_back({node.children(), 0, trie_->map(node.children()).capacity(), path, 0});
}

std::string PathTrieIterator::next() {
    std::string path;
    step(&path);
    return path;
}

std::string_view PathTrieIterator::advance() { return step(nullptr); }

std::string_view PathTrieIterator::step(std::string* copy) {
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
        top.cursor = children.next_occupied(top.cursor);
        if (top.cursor == top.end) {
            stack_.pop_back();
            continue;
        }
        const TrieNode& child = children.at(top.cursor);
        ++top.cursor;
        ++top.visited;
        spell_child_path(current_, top.path, child.name());
        if (copy != nullptr) {
            // Before the child's frame: if the copy fails, neither the child's
            // path nor its subtree comes out.
            *copy = current_;
        }
        push_frame(child, current_);
        return current_;
    }
}

}  // namespace lumindar
