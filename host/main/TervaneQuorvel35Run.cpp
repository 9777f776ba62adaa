// The server executable. COM (or a person) starts it; with "/RegServer" or "/UnregServer" it
// writes or removes its registry entries and ends.
#include <cstdio>
#include <string>

#include "host/server_module.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    const HRESULT hr = RunServerModule(commandLine);
    // An exit status keeps only 8 bits; the full result goes to standard error.
    if (FAILED(hr)) std::fprintf(stderr, "TervaneQuorvel35Run: failed with HRESULT 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
}
