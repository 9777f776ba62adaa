// quorvel35-plcsim: a simulated Fuji Micrex PLC for running the server against, and for
// demonstrations. See the README's PLC simulator section.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "resources/version.h"
#include "tools/plcsim/control.h"
#include "tools/plcsim/plc_simulator.h"

namespace {

// A signal handler may portably write to this type, and volatile makes the main loop read it
// afresh on each pass.
volatile std::sig_atomic_t signalled = 0;

// Locking a mutex or notifying a condition variable is not allowed in a signal handler, so it just
// sets the flag, and main finds it by polling.
extern "C" void OnSignal(int) { signalled = 1; }

// quitLock guards quitRequested. The flag stays true once set, so a request that arrives before
// main starts waiting is not lost.
std::mutex quitLock;
std::condition_variable quitSignal;
bool quitRequested = false;

// Called from a control client's thread or from the standard input reader. The lock is released
// before the notification so that main does not wake up just to block on it.
void RequestQuit() {
    {
        std::lock_guard<std::mutex> guard(quitLock);
        quitRequested = true;
    }
    quitSignal.notify_all();
}

// The usage goes to standard output when asked for, to standard error after a wrong line.
void Usage(std::FILE* stream) {
    std::fputs(
        "usage: quorvel35-plcsim [options]\n"
        "  --port N            TCP port to serve (default 5002; 0 picks a free one)\n"
        "  --address A         address to listen on (default 127.0.0.1)\n"
        "  --cpu N             CPU number the requests must carry (default 0)\n"
        "  --tick MS           animation period (default 100)\n"
        "  --control-port N    also take control commands on 127.0.0.1:N (0 picks a free one)\n"
        "  --no-stdin          do not read control commands from standard input\n"
        "  --script FILE       run the control commands in FILE at start (memory, animations, faults)\n"
        "  --set \"T A V...\"    as the control command set T A V...\n"
        "  --animate \"...\"     as the control command animate ...\n"
        "  --fault \"...\"       as the control command fault ...\n"
        "  --quiet             do not print deviations as they happen\n"
        "  --help, -h          this text\n"
        "  --version, -V       the program's name and version\n",
        stream);
}

// Base 0 lets strtoul take decimal, 0x-hexadecimal and octal, so "010" is 8 here, unlike in the
// control commands. Empty text and trailing characters are refused. A number too large for
// unsigned long comes back as the largest one and fails the maximum test.
bool ParseUnsigned(const char* text, unsigned long maximum, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return end != text && *end == '\0' && value <= maximum;
}

}  // namespace

int main(int argc, char** argv) {
    plcsim::SimulatorOptions options;
    options.port = 5002;
    std::vector<std::string> commands;
    bool readStdin = true;
    bool quiet = false;
    bool withControlPort = false;
    unsigned long controlPort = 0;

    // A missing or unusable value makes its branch fail, so "--port 70000" drops through the chain
    // to the usage text and exit code 2. Control commands are merely collected here, in the order
    // of the command line, because the simulator does not exist yet.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        unsigned long number = 0;
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            return 0;
        } else if (option == "--version" || option == "-V") {
            std::printf("%s\n", VersionLine("quorvel35-plcsim").c_str());
            return 0;
        } else if (option == "--port" && hasValue && ParseUnsigned(argv[i + 1], 65535, number)) {
            options.port = static_cast<WORD>(number);
            ++i;
        } else if (option == "--address" && hasValue) {
            options.address = argv[++i];
        } else if (option == "--cpu" && hasValue && ParseUnsigned(argv[i + 1], 255, number)) {
            options.cpuNumber = static_cast<BYTE>(number);
            ++i;
        } else if (option == "--tick" && hasValue && ParseUnsigned(argv[i + 1], 3600000, number)) {
            options.tickMs = static_cast<DWORD>(number);
            ++i;
        } else if (option == "--control-port" && hasValue && ParseUnsigned(argv[i + 1], 65535, controlPort)) {
            withControlPort = true;
            ++i;
        } else if (option == "--no-stdin") {
            readStdin = false;
        } else if (option == "--quiet") {
            quiet = true;
        } else if (option == "--script" && hasValue) {
            std::ifstream script(argv[++i]);
            if (!script) {
                std::fprintf(stderr, "quorvel35-plcsim: cannot read %s\n", argv[i]);
                return 2;
            }
            for (std::string line; std::getline(script, line);) {
                commands.push_back(line);
            }
        } else if ((option == "--set" || option == "--animate" || option == "--fault") && hasValue) {
            // Dropping the two dashes leaves the command name: --set "0 100 5" becomes "set 0 100
            // 5".
            commands.push_back(option.substr(2) + " " + argv[++i]);
        } else {
            Usage(stderr);
            return 2;
        }
    }

    plcsim::PlcSimulator simulator;
    if (!quiet) {
        simulator.SetDeviationListener([](const plcsim::Deviation& deviation) {
            std::fprintf(stderr, "deviation: connection %llu exchange %llu: %s\n",
                         static_cast<unsigned long long>(deviation.connection),
                         static_cast<unsigned long long>(deviation.exchange), deviation.text.c_str());
        });
    }
    plcsim::ControlInterpreter interpreter(simulator);
    // The commands run before Start, so memory, animations and faults are in place when the first
    // connection arrives. The first refused command ends the program with code 2, before a port is
    // opened. The quit flag is not looked at here, so a quit line in a script does not end the
    // program.
    for (const std::string& command : commands) {
        bool quit = false;
        const std::string reply = interpreter.Execute(command, quit);
        // Tests for the prefix alone. Blank lines and comments in a script give an empty reply and
        // pass.
        if (reply.rfind("error", 0) == 0) {
            std::fprintf(stderr, "quorvel35-plcsim: %s: %s\n", command.c_str(), reply.c_str());
            return 2;
        }
    }
    // From here on failures return 1, for a socket that could not be opened; 2 stands for a wrong
    // command line or script.
    const HRESULT started = simulator.Start(options);
    if (FAILED(started)) {
        std::fprintf(stderr, "quorvel35-plcsim: cannot listen on %s:%u (0x%08X, socket error %d)\n",
                     options.address.c_str(), static_cast<unsigned>(options.port), static_cast<unsigned>(started),
                     simulator.StartError());
        return 1;
    }
    // The port is asked of the simulator because options.port may be 0, while the real one is
    // known only after Start.
    std::printf("quorvel35-plcsim listening on %s:%u, CPU number %u\n", options.address.c_str(),
                static_cast<unsigned>(simulator.Port()), static_cast<unsigned>(options.cpuNumber));

    // Declared after the simulator and so destroyed before it, because its client threads use the
    // simulator. Without --control-port it is never started, and Stop finds nothing to join or
    // close.
    plcsim::ControlServer controlServer(simulator);
    if (withControlPort) {
        if (FAILED(controlServer.Start("127.0.0.1", static_cast<WORD>(controlPort), RequestQuit))) {
            std::fprintf(stderr, "quorvel35-plcsim: cannot open the control port %lu\n", controlPort);
            return 1;
        }
        std::printf("control port 127.0.0.1:%u\n", static_cast<unsigned>(controlServer.Port()));
    }
    // Output to a pipe is usually buffered in full, so without the flush a program that reads the
    // chosen ports from it could wait indefinitely.
    std::fflush(stdout);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    if (readStdin) {
        // The reader may sit in getline when the program ends; it is detached and ends with it.
        std::thread([&interpreter] {
            for (std::string line; std::getline(std::cin, line);) {
                bool quit = false;
                // The start-up loop has finished with this interpreter, so the reader has it to
                // itself; control clients use their own.
                const std::string reply = interpreter.Execute(line, quit);
                if (!reply.empty()) {
                    std::printf("%s\n", reply.c_str());
                    std::fflush(stdout);
                }
                if (quit) {
                    RequestQuit();
                    return;
                }
            }
            // End of input: go on serving until quit from the control port or a signal.
        }).detach();
    }

    // wait_for gives up the lock while it sleeps, which lets RequestQuit set the flag and wake
    // main at once. A signal notifies nobody, so the 100 ms timeout bounds how long it goes
    // unnoticed.
    std::unique_lock<std::mutex> guard(quitLock);
    while (!quitRequested && signalled == 0) {
        quitSignal.wait_for(guard, std::chrono::milliseconds(100));
    }
    // Must come before Stop: a client thread that is handling quit needs quitLock in RequestQuit,
    // and Stop joins that thread, so holding the lock here could deadlock.
    guard.unlock();
    // The control port goes first, so that no client is still sending commands to the simulator
    // while it stops.
    controlServer.Stop();
    simulator.Stop();
    return 0;
}
