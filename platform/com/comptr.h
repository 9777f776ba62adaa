// A counted interface reference. Copying adds a reference, destruction releases it. An
// interface pointer passed by value across an interface is an owned reference; Attach and
// Detach move such references in and out without touching the count.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/com/unknown.h"

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ComPtr(T* pointer) noexcept : pointer_(pointer) { AddRefInternal(); }
    ComPtr(const ComPtr& other) noexcept : pointer_(other.pointer_) { AddRefInternal(); }
    template <class U>
        requires std::is_convertible_v<U*, T*>
    ComPtr(const ComPtr<U>& other) noexcept : pointer_(other.Get()) {
        AddRefInternal();
    }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    ComPtr(ComPtr<U>&& other) noexcept : pointer_(other.Detach()) {}
    ~ComPtr() { ReleaseInternal(); }

    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }
    ComPtr& operator=(T* pointer) noexcept {
        ComPtr(pointer).Swap(*this);
        return *this;
    }
    ComPtr& operator=(const ComPtr& other) noexcept {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }

    T* Get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    T& operator*() const noexcept { return *pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // For out parameters: the previous reference is released first.
    T** ReleaseAndGetAddressOf() noexcept {
        Reset();
        return &pointer_;
    }
    T** GetAddressOf() noexcept { return &pointer_; }
    void** ReleaseAndGetVoidAddress() noexcept { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

    void Reset() noexcept { ReleaseInternal(); }
    void Attach(T* pointer) noexcept {
        ReleaseInternal();
        pointer_ = pointer;
    }
    [[nodiscard]] T* Detach() noexcept { return std::exchange(pointer_, nullptr); }
    void Swap(ComPtr& other) noexcept { std::swap(pointer_, other.pointer_); }

    // Hands a new reference to a caller's out parameter.
    HRESULT CopyTo(T** out) const noexcept {
        if (out == nullptr) return E_POINTER;
        *out = pointer_;
        AddRefInternal();
        return S_OK;
    }

    template <class U>
    HRESULT As(ComPtr<U>& out) const noexcept {
        if (pointer_ == nullptr) return E_POINTER;
        return pointer_->QueryInterface(UuidOf<U>(), out.ReleaseAndGetVoidAddress());
    }
    template <class U>
    ComPtr<U> As() const noexcept {
        ComPtr<U> out;
        As(out);
        return out;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.pointer_ == b.pointer_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.pointer_ == nullptr; }

private:
    void AddRefInternal() const noexcept {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    void ReleaseInternal() noexcept {
        if (T* old = std::exchange(pointer_, nullptr)) old->Release();
    }

    T* pointer_ = nullptr;
};

// Takes over a reference that a callee handed out (an out parameter), without adding one.
template <class T>
ComPtr<T> AdoptRef(T* pointer) noexcept {
    ComPtr<T> result;
    result.Attach(pointer);
    return result;
}
