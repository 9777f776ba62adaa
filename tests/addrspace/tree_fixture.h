// Small trees for the address-space tests, built through the server as the configuration
// build does, and a guard that restores the process-wide name rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "addrspace/address_space_server.h"
#include "runtime/process_flags.h"

// Puts back the setting it found, not a fixed default, so nested scopes unwind correctly. Declare
// it before the server, so that the rule is in force while the tree is built and lasts until the
// tree is gone.
class NamesCaseSensitiveScope {
public:
    // The old setting is read in the initializer, before the body overwrites it.
    explicit NamesCaseSensitiveScope(bool on) : previous_(NamesCaseSensitive()) { SetNamesCaseSensitive(on); }
    ~NamesCaseSensitiveScope() { SetNamesCaseSensitive(previous_); }
    // A copy would restore the setting a second time, possibly in the middle of another scope.
    NamesCaseSensitiveScope(const NamesCaseSensitiveScope&) = delete;
    NamesCaseSensitiveScope& operator=(const NamesCaseSensitiveScope&) = delete;

private:
    bool previous_;
};

inline ComPtr<COPCAddressSpaceServer> MakeServer() {
    ComPtr<COPCAddressSpaceServer> server;
    EXPECT_EQ(MakeComObject(server), S_OK);
    return server;
}

inline ComPtr<COPCMemoryBranch> AddBranch(COPCAddressSpaceServer& server, COPCMemoryBranch& parent,
                                          std::u16string_view name, DWORD nodeFlags = 0) {
    // The name is set before linking because the parent files its children by name.
    ComPtr<COPCMemoryBranch> branch;
    EXPECT_EQ(server.CreateBranch(u"Folders", branch), S_OK);
    EXPECT_EQ(branch->SetNodeName(name), S_OK);
    branch->SetNodeFlags(nodeFlags);
    EXPECT_EQ(parent.AddBranch(branch.Get()), S_OK);
    return branch;
}

inline ComPtr<COPCClassBranch> AddClassBranch(COPCAddressSpaceServer& server, COPCMemoryBranch& parent,
                                              std::u16string_view name) {
    ComPtr<COPCClassBranch> branch;
    EXPECT_EQ(server.CreateClassBranch(u"Devices", branch), S_OK);
    EXPECT_EQ(branch->SetNodeName(name), S_OK);
    EXPECT_EQ(parent.AddBranch(branch.Get()), S_OK);
    return branch;
}

// Flags, types and rights are set before the leaf is linked, so it enters the tree complete. The
// one type given fills both arguments of SetDataTypes.
inline ComPtr<COPCMemoryLeaf> AddLeaf(COPCAddressSpaceServer& server, COPCMemoryBranch& parent,
                                      std::u16string_view name, DWORD nodeFlags = 0, VARTYPE type = VT_R8,
                                      DWORD rights = kNodeReadable | kNodeWriteable) {
    ComPtr<COPCMemoryLeaf> leaf;
    EXPECT_EQ(server.CreateLeaf(u"DataItems", leaf), S_OK);
    EXPECT_EQ(leaf->SetNodeName(name), S_OK);
    leaf->SetNodeFlags(nodeFlags);
    leaf->SetDataTypes(type, type);
    leaf->SetAccessRights(rights);
    EXPECT_EQ(parent.AddLeaf(leaf.Get()), S_OK);
    return leaf;
}

// Takes every string an IEnumString gives, freeing them.
inline std::vector<std::u16string> Drain(IEnumString* enumerator) {
    std::vector<std::u16string> names;
    for (;;) {
        // A small batch makes longer lists take several Next calls. Exactly seven names give S_OK
        // with 7, then S_FALSE with 0.
        LPOLESTR items[7] = {};
        ULONG fetched = 0;
        const HRESULT hr = enumerator->Next(7, items, &fetched);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        // Runs before the result is tested, because the last, short batch comes with S_FALSE and
        // still holds strings to take and free.
        for (ULONG i = 0; i < fetched; ++i) {
            names.emplace_back(items[i]);
            CoTaskMemFree(items[i]);
        }
        if (hr != S_OK) break;
    }
    return names;
}

// Takes ownership of the text and frees it. Null gives an empty string, and CoTaskMemFree accepts
// null.
inline std::u16string TakeText(LPOLESTR text) {
    std::u16string copy = text != nullptr ? std::u16string(text) : std::u16string();
    CoTaskMemFree(text);
    return copy;
}

// Prints UTF-16 text in assertion messages.
inline std::string Narrow(std::u16string_view text) {
    // Replaces each code unit outside ASCII with '?', so a surrogate pair prints as two.
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}
