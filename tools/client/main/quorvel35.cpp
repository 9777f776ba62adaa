// quorvel35: the command-line OPC DA client. See `quorvel35 --help` and the README's client
// section.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include "tools/client/client_commands.h"

namespace {

std::atomic<int> interruptRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The first request asks watch to end in order; the handler then steps aside, so a second one
// ends the program at once should the orderly end hang.
extern "C" void OnInterrupt(int signal) {
    interruptRequested.store(1);
    std::signal(signal, SIG_DFL);
}

void CatchInterrupts(bool on) {
    std::signal(SIGINT, on ? OnInterrupt : SIG_DFL);
    std::signal(SIGTERM, on ? OnInterrupt : SIG_DFL);
}

// The password for --user: from the terminal, never echoed, the echo restored whatever happens.
bool ReadPassword(const std::string& prompt, std::string& password) {
    if (!::isatty(STDIN_FILENO)) return false;
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    std::cerr << prompt << std::flush;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
    return read;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const client::ClientEnvironment environment{
        std::cout,
        std::cerr,
        // The registry stand-in reads its file name from the environment at every operation,
        // and the server runs in this process: setting it here is what --registry means.
        [](const std::string& file) { ::setenv("QUORVEL35_REGISTRY", file.c_str(), 1); },
        [] { return interruptRequested.load() != 0; },
        CatchInterrupts,
        ReadPassword,
    };
    return client::RunClient(arguments, environment);
}
