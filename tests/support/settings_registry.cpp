/*
 * Gives a test its own registry file and trace directory, writes settings there and reads keys
 * back as text. The registry is found through QUORVEL35_REGISTRY, so a ScratchRegistry has to be
 * alive before the setters or DumpRegistry run. The typed setters encode their value as
 * little-endian bytes and pass it to SetSettingRaw, and no key handle stays open between calls.
 */
#include "tests/support/settings_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "platform/win32/text.h"

namespace {
std::atomic<int> scratchCounter{0};

// Creates the key when it is absent, so a setting can be written into an empty registry. The
// caller closes the handle.
HKEY OpenSettings(bool configuration) {
    std::u16string path = u"SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE";
    if (configuration) path += u"\\Configuration";
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
}

// Appends the key's own line, then its values, then recurses into each subkey with the extended
// path. Lines arrive in enumeration order.
void DumpKey(HKEY key, const std::string& path, std::vector<std::string>& lines) {
    lines.push_back(path);
    for (DWORD index = 0;; ++index) {
        char16_t name[16384];
        // Capacity on entry, actual length on return, so it and dataBytes are set anew for each
        // value.
        DWORD nameChars = 16384;
        DWORD type = 0;
        BYTE data[4096];
        DWORD dataBytes = sizeof data;
        if (RegEnumValue(key, index, name, &nameChars, nullptr, &type, data, &dataBytes) != 0) break;
        std::string text;
        // An odd byte count cannot be whole UTF-16 units, so such a string is dumped as hex.
        if (type == 1 && dataBytes % 2 == 0) {
            std::u16string value;
            for (DWORD i = 0; i + 1 < dataBytes; i += 2) value += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
            if (!value.empty() && value.back() == u'\0') value.pop_back();
            text = "sz:" + Utf16ToUtf8(value);
        } else if (type == 4 && dataBytes == 4) {
            // Bytes 10 27 00 00 give "dword:10000". The cast keeps a top byte of 80 or more out of
            // int's sign bit.
            text = "dword:" + std::to_string(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24));
        } else {
            text = "hex(" + std::to_string(type) + "):";
            for (DWORD i = 0; i < dataBytes; ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", data[i]);
                text += hex;
            }
        }
        lines.push_back(path + "|" + (nameChars == 0 ? "@" : Utf16ToUtf8(std::u16string(name, nameChars))) + "=" + text);
    }
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD nameChars = 256;
        if (RegEnumKeyEx(key, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != 0) break;
        HKEY child = nullptr;
        if (RegOpenKeyEx(key, name, 0, KEY_READ, &child) != 0) continue;
        DumpKey(child, path + "\\" + Utf16ToUtf8(std::u16string(name, nameChars)), lines);
        RegCloseKey(child);
    }
}
}  // namespace

ScratchRegistry::ScratchRegistry() {
    directory_ = std::filesystem::temp_directory_path() /
                 ("quorvel35-test-" + std::to_string(::getpid()) + "-" + std::to_string(scratchCounter++));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    registry_ = std::make_unique<ScopedEnvironment>("QUORVEL35_REGISTRY", RegistryFile().string());
    trace_ = std::make_unique<ScopedEnvironment>("KESTRACE_DIR", TraceDirectory().string());
}

ScratchRegistry::~ScratchRegistry() {
    // The variables are restored before the directory they point into is removed.
    trace_.reset();
    registry_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> DumpRegistry(HKEY root, const std::u16string& path) {
    std::vector<std::string> lines;
    HKEY key = nullptr;
    // A missing key gives no lines, while an existing empty key gives one, its path.
    if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != 0) return lines;
    DumpKey(key, Utf16ToUtf8(path), lines);
    RegCloseKey(key);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void SetSettingRaw(const char16_t* name, DWORD type, const std::vector<BYTE>& bytes, bool configuration) {
    HKEY key = OpenSettings(configuration);
    RegSetValueEx(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

void SetSettingDword(const char16_t* name, DWORD value, bool configuration) {
    // Low byte first: 0x12345678 is stored as 78 56 34 12.
    SetSettingRaw(name, 4, {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)},
                  configuration);
}

void SetSettingString(const char16_t* name, const std::u16string& value, bool configuration) {
    std::vector<BYTE> bytes;
    for (char16_t c : value) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    // The terminator is part of the stored data: u"A" becomes 41 00 00 00.
    bytes.push_back(0);
    bytes.push_back(0);
    SetSettingRaw(name, 1, bytes, configuration);
}

void DeleteSetting(const char16_t* name, bool configuration) {
    HKEY key = OpenSettings(configuration);
    RegDeleteValue(key, name);
    RegCloseKey(key);
}
