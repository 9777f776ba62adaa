// A registry file of the test's own: QUORVEL35_REGISTRY points at it for the object's lifetime
// (the previous value comes back afterwards) and the file is removed at the end.
//
// The name carries the process number and a count within the process: test programs run side by
// side, and under the address sanitizer their heap addresses are the same from run to run, so
// nothing else tells two of them apart.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/support/scoped_environment.h"

namespace test_support {

class ScratchRegistry {
public:
    ScratchRegistry() {
        static std::atomic<int> counter{0};
        file_ = std::filesystem::temp_directory_path() /
                ("quorvel35-registry-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".reg");
        std::filesystem::remove(file_);
        environment_.emplace("QUORVEL35_REGISTRY", file_.string());
    }
    ~ScratchRegistry() {
        environment_.reset();
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
        // The registry's writers lock a file of their own beside it.
        std::filesystem::remove(file_.string() + ".lock", ignored);
    }
    ScratchRegistry(const ScratchRegistry&) = delete;
    ScratchRegistry& operator=(const ScratchRegistry&) = delete;

    // Sets a DWORD value under the server's settings key.
    void SetDword(const char16_t* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE", 0, nullptr,
                                 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        EXPECT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
        RegCloseKey(key);
    }

    const std::filesystem::path& File() const { return file_; }

private:
    std::filesystem::path file_;
    std::optional<ScopedEnvironment> environment_;
};

}  // namespace test_support
