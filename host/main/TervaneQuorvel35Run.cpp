// The server executable. COM (or a person) starts it; with "/RegServer" or "/UnregServer" it
// writes or removes its registry entries and ends; "--version" and "--help" answer and end.
#include <cstdio>
#include <string>

#include "host/server_module.h"
#include "platform/win32/console.h"
#include "resources/version.h"

namespace {

constexpr const char* kProgramName = "TervaneQuorvel35Run";

constexpr const char* kHelp =
    "usage: TervaneQuorvel35Run [/RegServer | /UnregServer | --version | --help]\n"
    "\n"
    "The Quorvel35 OPC DA and AE server, a local COM server. /RegServer writes its registry entries\n"
    "and ends; /UnregServer removes its AppID entries and ends with E_NOTIMPL (the class entries\n"
    "stay). The words count anywhere after - or /, in any letter case; the first one found wins.\n"
    "Without one it serves its COM objects to clients in its own process and ends 5 to 10 seconds\n"
    "after the last object is released. On Linux the service that offers the server to the network\n"
    "is quorvel35d.\n"
    "\n"
    "  --help          this text\n"
    "  --version       the program's name and version\n";

// A person who starts the server by hand sees nothing happen and nothing end: it waits for
// clients that no other process can be. One line says so; COM, a pipe or the journal get silence.
constexpr const char* kTerminalHint =
    "TervaneQuorvel35Run: serves its COM objects to in-process clients and ends 5 to 10 seconds after "
    "the last one is released; no other process can reach it here, so on Linux run the service "
    "quorvel35d instead (Ctrl-C ends this one)\n";

}  // namespace

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    switch (ParseCommandWord(commandLine)) {
        case CommandWord::Version: std::printf("%s\n", VersionLine(kProgramName).c_str()); return 0;
        case CommandWord::Help: std::fputs(kHelp, stdout); return 0;
        case CommandWord::None:
            if (StandardErrorIsTerminal()) std::fputs(kTerminalHint, stderr);
            break;
        case CommandWord::RegServer:
        case CommandWord::UnregServer: break;
    }
    const HRESULT hr = RunServerModule(commandLine);
    // An exit status keeps only 8 bits; the full result goes to standard error.
    if (FAILED(hr)) std::fprintf(stderr, "%s: failed with HRESULT 0x%08X\n", kProgramName, static_cast<unsigned>(hr));
    return hr;
}
