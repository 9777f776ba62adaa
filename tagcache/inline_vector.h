// InlineVector: a sequence that almost always holds one element (a tag's one property, an
// entry's one subscriber). That element lives in place, inside the owner, so the common case
// costs no allocation and no allocator overhead; a second element moves the sequence to a
// std::vector on the heap, where it stays until it is empty again.
//
// Iterators are pointers. Any insertion, any erasure and any move of the InlineVector itself
// invalidate them (the in-place element moves with its owner).
//
// T must be nothrow move constructible: moving the in-place element into the heap vector then
// cannot fail half-way, so a failed insertion (std::bad_alloc) leaves the sequence as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class InlineVector {
    static_assert(std::is_nothrow_move_constructible_v<T>, "the in-place element must move without failing");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVector() noexcept {}
    InlineVector(InlineVector&& other) noexcept { TakeFrom(other); }
    InlineVector& operator=(InlineVector&& other) noexcept {
        if (this != &other) {
            clear();
            TakeFrom(other);
        }
        return *this;
    }
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;
    ~InlineVector() { clear(); }

    iterator begin() noexcept { return state_ == State::Heap ? many_->data() : std::addressof(one_); }
    iterator end() noexcept { return begin() + size(); }
    const_iterator begin() const noexcept { return const_cast<InlineVector*>(this)->begin(); }
    const_iterator end() const noexcept { return const_cast<InlineVector*>(this)->end(); }
    std::size_t size() const noexcept {
        switch (state_) {
            case State::Empty: return 0;
            case State::One: return 1;
            case State::Heap: return many_->size();
        }
        return 0;
    }
    bool empty() const noexcept { return state_ == State::Empty; }

    // Inserts before `position` (may throw std::bad_alloc, leaving the sequence as it was).
    iterator insert(const_iterator position, T&& value) {
        const std::size_t index = static_cast<std::size_t>(position - begin());
        if (state_ == State::Empty) {
            ::new (static_cast<void*>(std::addressof(one_))) T(std::move(value));
            state_ = State::One;
            return begin();
        }
        if (state_ == State::One) {
            auto heap = std::make_unique<std::vector<T>>();
            heap->reserve(2);
            // Nothing below throws: the capacity is there and T moves without failing.
            if (index == 0) heap->push_back(std::move(value));
            heap->push_back(std::move(one_));
            if (index != 0) heap->push_back(std::move(value));
            one_.~T();
            ::new (static_cast<void*>(&many_)) std::vector<T>*(heap.release());
            state_ = State::Heap;
            return begin() + index;
        }
        many_->insert(many_->begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
        return begin() + index;
    }
    void push_back(T value) { insert(end(), std::move(value)); }

    // Removes the element at `position`; the iterator after it.
    iterator erase(const_iterator position) noexcept {
        const std::size_t index = static_cast<std::size_t>(position - begin());
        if (state_ == State::One) {
            clear();
            return end();
        }
        many_->erase(many_->begin() + static_cast<std::ptrdiff_t>(index));
        if (many_->empty()) {
            clear();
            return end();
        }
        return begin() + index;
    }

    void clear() noexcept {
        if (state_ == State::One) {
            one_.~T();
        } else if (state_ == State::Heap) {
            delete many_;
        }
        state_ = State::Empty;
    }

private:
    enum class State : std::uint8_t { Empty, One, Heap };

    // Leaves `other` empty; this one must be empty.
    void TakeFrom(InlineVector& other) noexcept {
        if (other.state_ == State::One) {
            ::new (static_cast<void*>(std::addressof(one_))) T(std::move(other.one_));
            other.one_.~T();
        } else if (other.state_ == State::Heap) {
            ::new (static_cast<void*>(&many_)) std::vector<T>*(other.many_);
        }
        state_ = other.state_;
        other.state_ = State::Empty;
    }

    union {
        T one_;
        std::vector<T>* many_;
    };
    State state_ = State::Empty;
};
