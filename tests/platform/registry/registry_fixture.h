// Each test gets a registry file of its own in a fresh temporary directory, selected through
// QUORVEL35_REGISTRY, and helpers to look at and replace that file as another process would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

class RegistryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "registry-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        UseFile(FilePath());
    }

    void TearDown() override {
        ::unsetenv("QUORVEL35_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string FilePath(const std::string& name = "registry.reg") const { return (directory_ / name).string(); }

    static void UseFile(const std::string& path) { ::setenv("QUORVEL35_REGISTRY", path.c_str(), 1); }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Replaces the file the way another cooperating process does: a new file renamed over it.
    static void ReplaceFile(const std::string& path, const std::string& bytes) {
        const std::string temporary = path + ".other";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        std::filesystem::rename(temporary, path);
    }

    std::filesystem::path directory_;
};

// Little-endian UTF-16 bytes of a text, with its terminating zero as the platform stores it.
inline std::vector<BYTE> StringBytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

inline constexpr LONG Win32(DWORD error) { return static_cast<LONG>(error); }
