// The build's error report goes to the trace file: a root made as the host makes it, loading a
// file without the sections it needs, leaves the build's text in the trace, with the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "build_test_support.h"
#include "config/configuration_root.h"
#include "kestrace/kestrace.h"

namespace {

// Points the trace library at a directory of the test's own for the test's duration.
class ScopedTraceDirectory {
public:
    explicit ScopedTraceDirectory(const std::filesystem::path& directory) {
        if (const char* old = std::getenv("KESTRACE_DIR")) saved_ = old;
        ::setenv("KESTRACE_DIR", directory.string().c_str(), 1);
    }
    ~ScopedTraceDirectory() {
        if (saved_)
            ::setenv("KESTRACE_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("KESTRACE_DIR");
    }
    ScopedTraceDirectory(const ScopedTraceDirectory&) = delete;
    ScopedTraceDirectory& operator=(const ScopedTraceDirectory&) = delete;

private:
    std::optional<std::string> saved_;
};

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(BuildTraceTest, TheRootsBuildWritesItsTextsToTheTrace) {
    build_test::ScratchDirectory directory;
    ScopedTraceDirectory trace(directory.Path() / "trace");
    char traceName[] = "BuildTraceTest.tbl";
    ASSERT_EQ(set_trace_file_name_new(traceName), 0);

    ComPtr<COPCAddressSpaceServer> root;
    ComPtr<ConfigurationBuild> build;
    ASSERT_EQ(CreateConfigurationRoot(nullptr, root, &build), S_OK);
    ASSERT_TRUE(build);
    EXPECT_EQ(ConfigurationBuildOf(*root).Get(), build.Get());

    const std::filesystem::path file = directory.Path() / "plant.txt";
    std::ofstream(file, std::ios::binary) << "#Conversions\r\ncolumns\r\n#Devices\r\ncolumns\r\n";
    EXPECT_EQ(root->Load(Utf8ToUtf16(file.string()).c_str(), STGM_READ), S_FALSE);

    const std::string traced = ReadAll(directory.Path() / "trace" / "BuildTraceTest.tbl");
    EXPECT_NE(traced.find("Failed opening loader for \"SimulationSignals\" in RIVavidiva. (table SimulationSignals)"),
              std::string::npos)
        << traced;
    // The loader's own message about the missing section comes first.
    EXPECT_LT(traced.find("SimulationSignals"), traced.find("Failed opening loader")) << traced;
}

}  // namespace
