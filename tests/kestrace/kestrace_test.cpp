/*
 * Drives the trace library through its two C calls, one choosing the file name and one appending a
 * message, then checks the files left on disk. The fixture points KESTRACE_DIR at a private
 * directory and selects the file before each test body runs, so a test reads back just its own
 * lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrace/kestrace.h"

namespace {

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running side by side out of each other's
        // files.
        directory_ = std::filesystem::temp_directory_path() / ("kestrace-test-" + std::to_string(::getpid()) + "-" +
                                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        ::setenv("KESTRACE_DIR", directory_.c_str(), 1);
        // The call takes a mutable char*, hence an array. Its directory part must be dropped,
        // since Lines() reads unit.tbl directly under directory_.
        char name[] = "../elsewhere/unit.tbl";
        ASSERT_EQ(set_trace_file_name_new(name), 0);
    }
    void TearDown() override {
        ::unsetenv("KESTRACE_DIR");
        std::filesystem::remove_all(directory_);
    }
    std::vector<std::string> Lines(const std::string& file = "unit.tbl") {
        std::ifstream in(directory_ / file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A length of -2 stands for the whole text, which leaves -1 free to reach the library as a bad
    // length.
    static int Save(std::string text, int length = -2) {
        return save_trace_msg(text.data(), length == -2 ? static_cast<int>(text.size()) : length);
    }

    std::filesystem::path directory_;
};

TEST_F(Trace, WritesOneTimeStampedLinePerMessageInTheLibrarysDirectory) {
    EXPECT_EQ(Save("OPC Start"), 0);
    EXPECT_EQ(Save("two\nlines\r"), 0);
    // The explicit 8 keeps the embedded NUL in the string; the message must end there although the
    // length runs past it.
    EXPECT_EQ(Save(std::string("cut\0here", 8)), 0);
    EXPECT_EQ(Save("counted", 3), 0);
    EXPECT_EQ(Save("bad", -1), -1);
    EXPECT_EQ(save_trace_msg(nullptr, 3), -1);
    const auto lines = Lines();
    // Six calls, two of them rejected, leave four lines.
    ASSERT_EQ(lines.size(), 4u);
    // 2026-12-16T05:51:00.123Z OPC Start
    EXPECT_EQ(lines[0].size(), 24u + 1 + 9);
    EXPECT_EQ(lines[0][10], 'T');
    EXPECT_EQ(lines[0][23], 'Z');
    EXPECT_EQ(lines[0].substr(25), "OPC Start");
    EXPECT_EQ(lines[1].substr(25), "two lines ");
    EXPECT_EQ(lines[2].substr(25), "cut");
    EXPECT_EQ(lines[3].substr(25), "cou");
    EXPECT_FALSE(std::filesystem::exists(directory_.parent_path() / "elsewhere"));
}

TEST_F(Trace, RejectsNamesWithoutAFileComponent) {
    for (const char* bad : {"", "dir/", "..", "."}) {
        std::string name = bad;
        EXPECT_EQ(set_trace_file_name_new(name.data()), -1) << bad;
    }
    EXPECT_EQ(set_trace_file_name_new(nullptr), -1);
}

TEST_F(Trace, ManyThreadsNeverInterleaveWithinALine) {
    const std::string payload(70, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) Save(payload);
        });
    for (auto& thread : threads) thread.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 8u * 500u);
    for (const auto& line : lines) ASSERT_EQ(line.substr(25), payload);
}

TEST_F(Trace, RotatesOnceWhenTheFileGrowsPastItsBound) {
    const std::string payload(1000, 'r');
    // Each line takes 24 + 1 + 1000 + 1 = 1026 bytes, so 4300 lines make 4,411,800, just past 4
    // MiB (4,194,304). One rotation leaves a small new file.
    for (int i = 0; i < 4300; ++i) ASSERT_EQ(Save(payload), 0);
    EXPECT_TRUE(std::filesystem::exists(directory_ / "unit.tbl.1"));
    EXPECT_LE(std::filesystem::file_size(directory_ / "unit.tbl.1"), 4u * 1024 * 1024 + 2048);
    EXPECT_LT(std::filesystem::file_size(directory_ / "unit.tbl"), 1024u * 1024);
}

}  // namespace
