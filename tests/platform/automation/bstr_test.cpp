/*
 * Checks the length-prefixed string functions and the Bstr class that owns such a string. The byte
 * count sits directly before the characters, so lengths come from the prefix and not from a search
 * for a terminator. The tests go from allocation through reallocation to the wrapper's copy, move
 * and hand-over.
 */
#include "platform/automation/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The BSTR points at its first character, so the prefix lies four bytes before it. memcpy avoids
// reading a DWORD through a pointer of another type.
DWORD StoredPrefix(BSTR text) {
    DWORD prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const char*>(text) - sizeof(DWORD), sizeof(DWORD));
    return prefix;
}

TEST(Bstr, PrefixHoldsTheByteLengthAndTheTextIsZeroTerminated) {
    BSTR text = SysAllocString(u"abc");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(StoredPrefix(text), 6u);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(SysStringByteLen(text), 6u);
    EXPECT_EQ(text[3], u'\0');
    SysFreeString(text);
}

// The explicit length of 4 keeps both zeros, where a scan for a terminator would stop after one
// character.
TEST(Bstr, EmbeddedZerosCountInTheLength) {
    BSTR text = SysAllocStringLen(u"a\0b\0", 4);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 4u);
    EXPECT_EQ(BstrView(text), std::u16string_view(u"a\0b\0", 4));
    SysFreeString(text);
}

TEST(Bstr, OddByteLengthKeepsItsBytesAndIsTerminated) {
    BSTR text = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringByteLen(text), 3u);
    // Three bytes hold one whole 16-bit character, as 3 / 2 rounds down to 1. The comparison below
    // covers the three bytes and a two-byte terminator.
    EXPECT_EQ(SysStringLen(text), 1u);
    const char* bytes = reinterpret_cast<const char*>(text);
    EXPECT_EQ(std::memcmp(bytes, "abc\0\0", 5), 0);
    SysFreeString(text);
}

TEST(Bstr, NullSourcesGiveZeroFilledStringsAndNullIsEmpty) {
    BSTR text = SysAllocStringLen(nullptr, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    // The loop runs to index 5 inclusive to cover the terminator as well.
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(text[i], u'\0');
    SysFreeString(text);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, OversizeRequestsFailWithNull) {
    EXPECT_EQ(SysAllocStringLen(nullptr, kMaxBstrCharacters + 1), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
    BSTR kept = SysAllocString(u"kept");
    // A failed reallocation must leave the old string intact and still owned by the caller.
    EXPECT_EQ(SysReAllocStringLen(&kept, nullptr, 0x80000000u), FALSE);
    EXPECT_EQ(BstrView(kept), u"kept");
    SysFreeString(kept);
}

TEST(Bstr, ReallocateFromItsOwnCharacters) {
    BSTR text = SysAllocString(u"abcdef");
    // The source lies inside the block being replaced, so its characters must be read before that
    // block is given up.
    ASSERT_EQ(SysReAllocString(&text, text + 2), TRUE);
    EXPECT_EQ(BstrView(text), u"cdef");
    ASSERT_EQ(SysReAllocStringLen(&text, text, 2), TRUE);
    EXPECT_EQ(BstrView(text), u"cd");
    SysFreeString(text);
}

TEST(Bstr, ReallocateWithoutSourceKeepsThePrefix) {
    BSTR text = SysAllocString(u"abc");
    // Growing from 3 to 5 characters keeps abc and fills the rest with zeros; shrinking to 1 keeps
    // only a.
    ASSERT_EQ(SysReAllocStringLen(&text, nullptr, 5), TRUE);
    EXPECT_EQ(BstrView(text), std::u16string_view(u"abc\0\0", 5));
    ASSERT_EQ(SysReAllocStringLen(&text, nullptr, 1), TRUE);
    EXPECT_EQ(BstrView(text), u"a");
    SysFreeString(text);
    EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
}

TEST(Bstr, WrapperCopiesMovesAndHandsOver) {
    Bstr original(std::u16string_view(u"x\0y", 3));
    Bstr copy = original;
    EXPECT_NE(copy.Get(), original.Get());
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.Length(), 3u);

    Bstr moved = std::move(copy);
    EXPECT_EQ(copy.Get(), nullptr);
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(moved.View(), std::u16string_view(u"x\0y", 3));

    // Detach gives up ownership and Attach takes it over, so the same pointer is freed only once.
    BSTR raw = moved.Detach();
    EXPECT_EQ(moved.Get(), nullptr);
    Bstr adopted;
    adopted.Attach(raw);
    EXPECT_EQ(adopted.Get(), raw);

    BSTR out = nullptr;
    ASSERT_EQ(adopted.CopyTo(&out), S_OK);
    EXPECT_EQ(BstrView(out), adopted.View());
    SysFreeString(out);

    *adopted.ReleaseAndGetAddressOf() = SysAllocString(u"new");
    EXPECT_EQ(adopted, std::u16string_view(u"new"));
    std::u16string_view view = adopted;
    EXPECT_EQ(view, u"new");
}

}  // namespace
