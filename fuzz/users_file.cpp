// Feeds arbitrary bytes to the users store as its file. Whatever the file holds, a load never
// crashes or hangs, keeps only valid names, numbers every problem within the file, and a login
// of a kept user (whose parameters the load bounded) answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/win32/time.h"
#include "service/users_store.h"

namespace {

std::string ScratchFile() {
    std::string directory = (std::filesystem::temp_directory_path() / "quorvel35-fuzz-users-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) std::abort();
    return directory + "/users";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = ScratchFile();
    // Failed logins pause and slow the address: here a millisecond at most.
    static const bool quick = (TimeSeam::SetPauseDivisor(100000), true);
    static service::UsersStore store(file);
    (void)quick;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto problems = store.Load();
    std::size_t lines = 1;
    for (const char c : bytes) lines += c == '\n';
    for (const service::UserProblem& problem : problems) {
        if (problem.line > lines + 1 || problem.text.empty()) {
            std::fprintf(stderr, "problem at line %zu of %zu: %s\n", problem.line, lines, problem.text.c_str());
            std::abort();
        }
    }
    const auto names = store.Names();
    for (const std::string& name : names) {
        if (!service::UsersStore::ValidName(name)) {
            std::fprintf(stderr, "kept the invalid name %s\n", name.c_str());
            std::abort();
        }
    }
    // A derivation takes tens of milliseconds: only for inputs that ask for it.
    if (!names.empty() && size > 0 && data[0] == '#') (void)store.Verify(names.front(), "guess", "fuzz");
    return 0;
}
