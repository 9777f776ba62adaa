// quorvel35: the command-line OPC DA client. See `quorvel35 --help` and the README's client
// section.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/client/client_commands.h"

namespace {

volatile std::sig_atomic_t interruptRequested = 0;

extern "C" void OnInterrupt(int) { interruptRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const client::ClientEnvironment environment{
        std::cout,
        std::cerr,
        // The registry stand-in reads its file name from the environment at every operation,
        // and the server runs in this process: setting it here is what --registry means.
        [](const std::string& file) { ::setenv("QUORVEL35_REGISTRY", file.c_str(), 1); },
        [] { return interruptRequested != 0; },
    };
    return client::RunClient(arguments, environment);
}
