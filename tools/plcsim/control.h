// The simulator's control language: one command per line, one reply line per command ("ok ..."
// or "error ..."), the same on standard input, on the control port and in start-up scripts.
//
//   get <type> <address> [count]            words, in hexadecimal
//   set <type> <address> <value>...          consecutive words from <address>
//   getbit <type> <bitaddress>  /  setbit <type> <bitaddress> 0|1
//   fault delay <ms> | silence | close | endcode <code> | split <bytes> [<ms>]
//         | garbage <bytes> [before|instead|after]      [conn=<n>] [from=<n>] [times=<n>]
//   fault list | fault clear
//   animate ramp <type> <address> <low> <high> <step>
//   animate sine <type> <address> <low> <high> <period ms>
//   animate counter <type> <address> <step>
//   animate toggle <type> <bitaddress> <period ms>
//   animate list | animate clear
//   deviations [clear]    stats    help    quit
//
// <type> is a memory type code (0x00, 0x01, 0x02, 0x04, 0x08, 0xFF). Numbers are decimal or
// 0x-hexadecimal; word values may be negative (-1 is 0xFFFF). Blank lines and lines starting
// with # are ignored (reply empty).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/winsock/winsock.h"
#include "tools/plcsim/listening_socket.h"
#include "tools/plcsim/plc_simulator.h"

namespace plcsim {

class ControlInterpreter {
public:
    explicit ControlInterpreter(PlcSimulator& simulator) : simulator_(simulator) {}

    // The reply, without line break; `quit` is set by the quit command.
    std::string Execute(std::string_view line, bool& quit);

private:
    std::string Fault(const std::vector<std::string_view>& words);
    std::string Animate(const std::vector<std::string_view>& words);

    PlcSimulator& simulator_;
};

// A line-based control port, on loopback unless told otherwise. Each client has a thread; a
// "quit" from any client calls the quit handler (on that client's thread).
class ControlServer {
public:
    explicit ControlServer(PlcSimulator& simulator);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    HRESULT Start(const std::string& address, WORD port, std::function<void()> onQuit);
    void Stop();
    WORD Port() const { return port_; }

private:
    struct Client;
    void AcceptLoop();
    void Serve(Client& client);

    PlcSimulator& simulator_;
    std::function<void()> onQuit_;
    ListeningSocket listener_;
    WORD port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::list<std::unique_ptr<Client>> clients_;
    std::thread acceptThread_;
};

}  // namespace plcsim
