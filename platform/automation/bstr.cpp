#include "platform/automation/bstr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The block holds an 8-byte header (4 bytes of padding, then the byte length) so that the
// characters stay 8-byte aligned, then the bytes, then two zero bytes (a zero character even
// when the byte length is odd, plus the zero byte after it).
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kTerminatorBytes = 2;

char* BlockOf(BSTR text) noexcept { return reinterpret_cast<char*>(text) - kHeaderBytes; }

BSTR AllocateBytes(const void* source, UINT byteLength) noexcept {
    if (byteLength > kMaxBstrBytes) return nullptr;
    const std::size_t blockBytes = kHeaderBytes + byteLength + kTerminatorBytes + 1;
    char* block = static_cast<char*>(std::malloc(blockBytes));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, kHeaderBytes);
    const DWORD storedLength = byteLength;
    std::memcpy(block + kHeaderBytes - sizeof(DWORD), &storedLength, sizeof(DWORD));
    char* data = block + kHeaderBytes;
    if (source != nullptr && byteLength > 0)
        std::memmove(data, source, byteLength);
    else
        std::memset(data, 0, byteLength);
    std::memset(data + byteLength, 0, kTerminatorBytes + 1);
    return reinterpret_cast<BSTR>(data);
}

std::size_t TerminatedLength(const OLECHAR* text) noexcept {
    std::size_t length = 0;
    // Bounded: a missing terminator must not run us off into the whole address space
    // before the allocator would refuse the size anyway.
    while (length <= kMaxBstrCharacters && text[length] != 0) ++length;
    return length;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) noexcept {
    if (text == nullptr) return nullptr;
    const std::size_t length = TerminatedLength(text);
    if (length > kMaxBstrCharacters) return nullptr;
    return AllocateBytes(text, static_cast<UINT>(length * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept {
    if (length > kMaxBstrCharacters) return nullptr;
    return AllocateBytes(text, static_cast<UINT>(length * sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) noexcept {
    return AllocateBytes(bytes, length);
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) noexcept {
    if (target == nullptr) return FALSE;
    if (text == nullptr) {
        SysFreeString(*target);
        *target = nullptr;
        return TRUE;
    }
    const std::size_t length = TerminatedLength(text);
    if (length > kMaxBstrCharacters) return FALSE;
    return SysReAllocStringLen(target, text, static_cast<UINT>(length));
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) noexcept {
    if (target == nullptr || length > kMaxBstrCharacters) return FALSE;
    // The new string is built before the old one is freed: `text` may point into it.
    BSTR replacement = nullptr;
    if (text != nullptr) {
        replacement = SysAllocStringLen(text, length);
    } else {
        replacement = SysAllocStringLen(nullptr, length);
        if (replacement != nullptr && *target != nullptr) {
            const UINT kept = std::min(length, SysStringLen(*target));
            std::memcpy(replacement, *target, kept * sizeof(OLECHAR));
        }
    }
    if (replacement == nullptr) return FALSE;
    SysFreeString(*target);
    *target = replacement;
    return TRUE;
}

void SysFreeString(BSTR text) noexcept {
    if (text != nullptr) std::free(BlockOf(text));
}

UINT SysStringByteLen(BSTR text) noexcept {
    if (text == nullptr) return 0;
    DWORD length = 0;
    std::memcpy(&length, BlockOf(text) + kHeaderBytes - sizeof(DWORD), sizeof(DWORD));
    return length;
}

UINT SysStringLen(BSTR text) noexcept { return SysStringByteLen(text) / sizeof(OLECHAR); }

HRESULT Bstr::CopyTo(BSTR* out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = Duplicate(text_);
    return (*out == nullptr && text_ != nullptr) ? E_OUTOFMEMORY : S_OK;
}

BSTR Bstr::Duplicate(BSTR text) noexcept {
    if (text == nullptr) return nullptr;
    return SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
}
