// One-word shared ownership for what many nodes of the tree share: the owner cell of a tree and
// the label texts. std::shared_ptr takes two words in every node, and there is a node per data
// item; the count lives in the shared object instead.
//
//   struct Label : SharedCounted { std::u16string text; };
//   SharedRef<Label> label = SharedRef<Label>::Make();   // throws std::bad_alloc
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class SharedCounted {
protected:
    SharedCounted() = default;
    ~SharedCounted() = default;
    SharedCounted(const SharedCounted&) = delete;
    SharedCounted& operator=(const SharedCounted&) = delete;

private:
    template <class T>
    friend class SharedRef;
    mutable std::atomic<std::uint32_t> shares_{0};
};

template <class T>
class SharedRef {
public:
    SharedRef() noexcept = default;
    SharedRef(std::nullptr_t) noexcept {}
    SharedRef(const SharedRef& other) noexcept : object_(other.object_) { Share(); }
    SharedRef(SharedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ~SharedRef() { Drop(); }
    SharedRef& operator=(SharedRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // The creation helper: a new object with this one reference.
    template <class... Args>
    static SharedRef Make(Args&&... args) {
        SharedRef made;
        made.object_ = new T(std::forward<Args>(args)...);
        made.Share();
        return made;
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset() noexcept { SharedRef().swap(*this); }
    void swap(SharedRef& other) noexcept { std::swap(object_, other.object_); }

private:
    void Share() const noexcept {
        if (object_ != nullptr) object_->shares_.fetch_add(1, std::memory_order_relaxed);
    }
    void Drop() noexcept {
        if (object_ != nullptr && object_->shares_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object_;
        object_ = nullptr;
    }

    T* object_ = nullptr;
};
