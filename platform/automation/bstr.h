// BSTR, the length-prefixed UTF-16 string of OLE Automation, and its owning wrapper.
//
// Layout as on the target platform: a 32-bit byte length sits just before the first character,
// and the text is followed by a zero character that the length does not count. The length is
// authoritative: a BSTR may hold embedded zeros, so never measure one with a strlen-like scan.
// A null BSTR is a valid empty string everywhere (SysStringLen gives 0).
//
// Ownership: a BSTR returned by SysAlloc* belongs to the caller, who frees it with
// SysFreeString (or hands it to a Bstr / VARIANT that will).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

using BSTR = OLECHAR*;

// Longest string the allocator accepts; larger requests fail with null instead of
// overflowing the 32-bit byte length (or asking the heap for gigabytes on a bad length).
inline constexpr UINT kMaxBstrCharacters = 0x3FFFFFFF;
inline constexpr UINT kMaxBstrBytes = 2 * kMaxBstrCharacters;

BSTR SysAllocString(const OLECHAR* text) noexcept;
// `length` characters copied from `text`, or zero-filled when `text` is null.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept;
// `length` bytes copied from `bytes` (zero-filled when null); the byte length may be odd.
BSTR SysAllocStringByteLen(const char* bytes, UINT length) noexcept;
// Replace *target by a copy of `text`; `text` may point into *target. FALSE leaves *target as it was.
INT SysReAllocString(BSTR* target, const OLECHAR* text) noexcept;
// As above with an explicit length; a null `text` keeps the old characters that still fit and
// zero-fills the rest.
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) noexcept;
void SysFreeString(BSTR text) noexcept;
UINT SysStringLen(BSTR text) noexcept;
UINT SysStringByteLen(BSTR text) noexcept;

// The characters of a BSTR (null gives an empty view), embedded zeros included.
inline std::u16string_view BstrView(BSTR text) noexcept {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
}

// An owning BSTR. Copying duplicates the string; a failed duplicate (out of memory) leaves
// the copy null, which reads as an empty string.
class Bstr {
public:
    Bstr() noexcept = default;
    explicit Bstr(std::u16string_view text) noexcept
        : text_(SysAllocStringLen(text.data(), ClampLength(text.size()))) {}
    explicit Bstr(const OLECHAR* text) noexcept : text_(SysAllocString(text)) {}
    Bstr(const Bstr& other) noexcept : text_(Duplicate(other.text_)) {}
    Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    ~Bstr() { SysFreeString(text_); }

    Bstr& operator=(const Bstr& other) noexcept {
        if (this != &other) Attach(Duplicate(other.text_));
        return *this;
    }
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) Attach(std::exchange(other.text_, nullptr));
        return *this;
    }

    // Takes ownership of `text`, freeing what was held.
    void Attach(BSTR text) noexcept {
        SysFreeString(std::exchange(text_, text));
    }
    // Hands the string over to the caller, who must free it.
    [[nodiscard]] BSTR Detach() noexcept { return std::exchange(text_, nullptr); }
    // For out parameters: frees what was held and gives the slot.
    BSTR* ReleaseAndGetAddressOf() noexcept {
        Attach(nullptr);
        return &text_;
    }
    // A fresh copy for a caller's out parameter (E_OUTOFMEMORY when it cannot be made).
    HRESULT CopyTo(BSTR* out) const noexcept;

    BSTR Get() const noexcept { return text_; }
    UINT Length() const noexcept { return SysStringLen(text_); }
    bool Empty() const noexcept { return Length() == 0; }
    std::u16string_view View() const noexcept { return BstrView(text_); }
    operator std::u16string_view() const noexcept { return View(); }

    friend bool operator==(const Bstr& a, const Bstr& b) noexcept { return a.View() == b.View(); }
    friend bool operator==(const Bstr& a, std::u16string_view b) noexcept { return a.View() == b; }

private:
    static BSTR Duplicate(BSTR text) noexcept;
    // An oversized view becomes a length the allocator refuses, never a truncated string.
    static UINT ClampLength(std::size_t length) noexcept {
        return length > kMaxBstrCharacters ? kMaxBstrCharacters + 1 : static_cast<UINT>(length);
    }

    BSTR text_ = nullptr;
};
