// A trace directory of the test's own: KESTRACE_DIR points at it and the trace library writes
// `fileName` there for the object's lifetime (the previous KESTRACE_DIR comes back afterwards);
// the directory is removed at the end. Named by process and count, like the scratch registry,
// so that test programs run side by side never share one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrace/kestrace.h"
#include "tests/support/scoped_environment.h"

namespace test_support {

class ScratchTrace {
public:
    explicit ScratchTrace(std::string fileName = "test.tbl") : fileName_(std::move(fileName)) {
        static std::atomic<int> counter{0};
        directory_ = std::filesystem::temp_directory_path() /
                     ("quorvel35-trace-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        environment_.emplace("KESTRACE_DIR", directory_.string());
        std::string name = fileName_;
        EXPECT_EQ(set_trace_file_name_new(name.data()), 0);
    }
    ~ScratchTrace() {
        environment_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    ScratchTrace(const ScratchTrace&) = delete;
    ScratchTrace& operator=(const ScratchTrace&) = delete;

    // The whole trace file as written.
    std::string Text() const {
        std::ifstream in(directory_ / fileName_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The messages, without the time stamp the library puts before each.
    std::vector<std::string> Lines() const {
        std::ifstream in(directory_ / fileName_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 25 ? line.substr(25) : line);
        return lines;
    }

    const std::filesystem::path& Directory() const { return directory_; }

private:
    std::string fileName_;
    std::filesystem::path directory_;
    std::optional<ScopedEnvironment> environment_;
};

}  // namespace test_support
