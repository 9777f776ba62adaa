// Fixtures shared by the host and runtime tests: a registry file and a trace directory of the test's own,
// and a dump of registry keys as sorted text lines for exact comparisons.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/scoped_environment.h"

using test_support::ScopedEnvironment;

// A fresh directory with a registry file path and a trace directory inside it.
class ScratchRegistry {
public:
    ScratchRegistry();
    ~ScratchRegistry();
    const std::filesystem::path& Directory() const { return directory_; }
    std::filesystem::path RegistryFile() const { return directory_ / "registry.reg"; }
    std::filesystem::path TraceDirectory() const { return directory_ / "trace"; }

private:
    std::filesystem::path directory_;
    std::unique_ptr<ScopedEnvironment> registry_;
    std::unique_ptr<ScopedEnvironment> trace_;
};

// Every key below `root` + `path` as "path" lines and every value as "path|name=type:data"
// lines (strings as text, numbers in decimal, other data in hex), sorted.
std::vector<std::string> DumpRegistry(HKEY root, const std::u16string& path);

// Writes values under the settings key (HKLM\SOFTWARE\Tervane\Quorvel35 DA and Quorvel35 AE,
// optionally + "\Configuration").
void SetSettingDword(const char16_t* name, DWORD value, bool configuration = false);
void SetSettingString(const char16_t* name, const std::u16string& value, bool configuration = false);
void SetSettingRaw(const char16_t* name, DWORD type, const std::vector<BYTE>& bytes, bool configuration = false);
void DeleteSetting(const char16_t* name, bool configuration = false);
