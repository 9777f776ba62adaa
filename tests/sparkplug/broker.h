// A real mosquitto broker for the tests, on 127.0.0.1 with an ephemeral port and a
// configuration of the test's own, and a TCP relay in front of it that a test can cut to make
// the network go away while the broker and the host application stay.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sparkplug::test {

class Broker {
public:
    // extraConfig follows the plain listener of Port(): further listeners with their settings.
    explicit Broker(std::string extraConfig = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool Start();   // on the same port every time, so a restart is the same server
    void Kill();    // SIGKILL: gone without a word, as a crashed server
    bool Restart() { Kill(); return Start(); }
    int Port() const noexcept { return port_; }
    const std::string& Directory() const noexcept { return directory_; }

private:
    std::string directory_;
    std::string extraConfig_;
    int port_ = 0;
    int pid_ = -1;
};

class Relay {
public:
    explicit Relay(int targetPort);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const noexcept { return port_; }
    // Closes every relayed connection and refuses new ones until Restore.
    void Cut();
    void Restore();

private:
    void Run();

    int listener_ = -1;
    int port_ = 0;
    int targetPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> cutGeneration_{0};
    std::thread thread_;
};

int FreePort();
std::string MakeTemporaryDirectory(const char* what);

}  // namespace sparkplug::test
