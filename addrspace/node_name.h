// The name of a node of the tree, in sixteen bytes: up to seven code units inside the object,
// a longer name in one heap block of exactly its length. std::u16string takes 32 bytes in
// every node (its capacity and a buffer for short names), and there is a node per data item.
//
// Read it as a std::u16string_view (it converts implicitly); Assign gives it a new text.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

class NodeName {
public:
    NodeName() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
    ~NodeName() { Release(); }
    NodeName(const NodeName&) = delete;
    NodeName& operator=(const NodeName&) = delete;

    // Throws std::bad_alloc (the name is unchanged then).
    void Assign(std::u16string_view text) {
        NodeName made;
        made.Fill(text);
        swap(made);
    }
    void swap(NodeName& other) noexcept {
        unsigned char bytes[sizeof bytes_];
        std::memcpy(bytes, bytes_, sizeof bytes_);
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memcpy(other.bytes_, bytes, sizeof bytes_);
    }

    std::u16string_view View() const noexcept {
        if (!OnHeap()) return std::u16string_view(InlineChars(), bytes_[kLengthByte]);
        return std::u16string_view(HeapChars(), HeapLength());
    }
    operator std::u16string_view() const noexcept { return View(); }
    std::size_t size() const noexcept { return View().size(); }
    bool empty() const noexcept { return View().empty(); }

private:
    static constexpr std::size_t kInline = 7;
    static constexpr std::size_t kLengthByte = 14;  // inline: the length; heap: unused
    static constexpr std::size_t kModeByte = 15;    // 0 inline, 1 heap

    bool OnHeap() const noexcept { return bytes_[kModeByte] != 0; }
    const char16_t* InlineChars() const noexcept { return reinterpret_cast<const char16_t*>(bytes_); }
    char16_t* InlineChars() noexcept { return reinterpret_cast<char16_t*>(bytes_); }
    char16_t* HeapChars() const noexcept {
        char16_t* chars = nullptr;
        std::memcpy(&chars, bytes_, sizeof chars);
        return chars;
    }
    std::uint32_t HeapLength() const noexcept {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes_ + sizeof(char16_t*), sizeof length);
        return length;
    }
    // On an empty name only.
    void Fill(std::u16string_view text) {
        if (text.size() <= kInline) {
            if (!text.empty()) std::memcpy(InlineChars(), text.data(), text.size() * sizeof(char16_t));
            bytes_[kLengthByte] = static_cast<unsigned char>(text.size());
            return;
        }
        if (text.size() > UINT32_MAX) throw std::bad_alloc();
        char16_t* chars = std::allocator<char16_t>().allocate(text.size());
        std::memcpy(chars, text.data(), text.size() * sizeof(char16_t));
        const auto length = static_cast<std::uint32_t>(text.size());
        std::memcpy(bytes_, &chars, sizeof chars);
        std::memcpy(bytes_ + sizeof chars, &length, sizeof length);
        bytes_[kModeByte] = 1;
    }
    void Release() noexcept {
        if (OnHeap()) std::allocator<char16_t>().deallocate(HeapChars(), HeapLength());
    }

    alignas(8) unsigned char bytes_[16];
};

inline std::u16string operator+(const std::u16string& left, const NodeName& right) {
    std::u16string joined;
    joined.reserve(left.size() + right.size());
    joined.append(left).append(right.View());
    return joined;
}
