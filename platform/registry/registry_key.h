// A small C++ layer over the registry functions for tools and tests: a key handle that closes
// itself, and typed reads and writes. The server's own code keeps to the Win32 functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

class RegistryKey {
public:
    RegistryKey() noexcept = default;
    // Takes over an open handle (a predefined root is fine: closing it does nothing).
    explicit RegistryKey(HKEY key) noexcept : key_(key) {}
    ~RegistryKey() { Close(); }

    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryKey& operator=(RegistryKey&& other) noexcept;

    // Open or create the key below `parent`, closing whatever this object held first. Return
    // the Win32 error; on failure the object holds nothing.
    LONG Open(HKEY parent, const std::u16string& subKey, REGSAM access = KEY_READ);
    LONG Create(HKEY parent, const std::u16string& subKey, REGSAM access = KEY_ALL_ACCESS,
                DWORD* disposition = nullptr);
    void Close() noexcept;

    bool IsOpen() const noexcept { return key_ != nullptr; }
    HKEY Get() const noexcept { return key_; }

    // A REG_DWORD of exactly four bytes, else nothing.
    std::optional<DWORD> ReadDword(const std::u16string& name) const;
    // A REG_SZ or REG_EXPAND_SZ up to its first zero (or its end, when stored without one).
    std::optional<std::u16string> ReadString(const std::u16string& name) const;
    // Any value's type and bytes exactly as stored.
    std::optional<std::vector<BYTE>> ReadBytes(const std::u16string& name, DWORD* type = nullptr) const;

    // Stores the text with its terminating zero, as the platform's callers do.
    LONG WriteString(const std::u16string& name, std::u16string_view value, DWORD type = REG_SZ);
    LONG WriteDword(const std::u16string& name, DWORD value);
    LONG DeleteValue(const std::u16string& name);
    LONG DeleteSubKey(const std::u16string& subKey);

    // Names in the registry's enumeration order; empty when the key cannot be read.
    std::vector<std::u16string> EnumerateSubKeys() const;
    std::vector<std::u16string> EnumerateValueNames() const;

private:
    HKEY key_ = nullptr;
};
