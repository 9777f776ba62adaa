// quorvel35: the command-line OPC DA client. See `quorvel35 --help` and the README's client
// section.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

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
    };
    return client::RunClient(arguments, environment);
}
