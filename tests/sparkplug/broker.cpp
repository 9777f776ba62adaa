/*
 * Runs a mosquitto broker as a child process on a loopback port, and a TCP relay that tests can
 * put before it to break connections. A Broker picks its directory and port once, so Start after
 * Kill brings it back at the same address. Start writes the configuration, launches the process
 * and returns when the port takes connections. The Relay does its socket work on one thread, which
 * alone owns the connection pairs. Cut and Restore only change what that thread looks at in its
 * next round.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program. It hands the test's own environment to the child.
extern char** environ;

namespace sparkplug::test {
namespace {

bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The socket is
// closed again because the broker has to bind the port itself.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// mkdtemp replaces the six X in place, so the pattern becomes the real path. An empty string means
// failure.
std::string MakeTemporaryDirectory(const char* what) {
    std::string pattern = std::string("/tmp/sparkplug-") + what + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

Broker::Broker(std::string extraConfig) : directory_(MakeTemporaryDirectory("broker")), extraConfig_(std::move(extraConfig)) {
    port_ = FreePort();
}

// The process goes first, as it keeps its log in the directory. The error_code overload reports a
// failed removal without throwing from the destructor.
Broker::~Broker() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
}

bool Broker::Start() {
    const std::string config = directory_ + "/mosquitto.conf";
    {
        // The inner block closes the file, so the whole text is written before mosquitto reads it.
        std::ofstream file(config);
        // As root, mosquitto would otherwise change to its own user, who cannot read the test's files.
        if (geteuid() == 0) file << "user root\n";
        // With settings per listener, allow_anonymous belongs to the listener named before it. The
        // order of these lines matters, and a listener in extraConfig_ needs its own access
        // settings.
        file << "per_listener_settings true\n"
             << "persistence false\n"
             << "log_dest file " << directory_ << "/broker.log\n"
             << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
             << "listener " << port_ << " 127.0.0.1\n";
        // The first listener is the host application's; a test's own listeners (TLS, users) follow.
        file << "allow_anonymous true\n" << extraConfig_ << "\n";
    }
    const char* program = std::filesystem::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-c"), const_cast<char*>(config.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    pid_ = pid;
    // Ready when it takes connections: no fixed sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (CanConnect(port_)) return true;
        int status = 0;
        // A broker that exits at once, for example over a bad configuration, fails here instead of
        // after ten seconds. It has been reaped, so its pid is forgotten and Kill cannot signal a
        // stranger.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(5000);
    }
    // pid_ stays set, so Kill still ends a broker that never got ready.
    return false;
}

// SIGKILL gives the broker no chance to say goodbye to its clients. Waiting for it ensures the
// process is gone before a new Start.
void Broker::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

Relay::Relay(int targetPort) : targetPort_(targetPort) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Last, because the thread uses the listener from its first round.
    thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
    stop_ = true;
    // The thread must have ended before the listener it polls is closed.
    thread_.join();
    close(listener_);
}

// The flag turns new connections away, the counter breaks the existing ones. A Restore right after
// a Cut may hide the flag from the thread, but not the changed counter.
void Relay::Cut() {
    cut_ = true;
    ++cutGeneration_;
}

void Relay::Restore() { cut_ = false; }

void Relay::Run() {
    struct Pair {
        int client;
        int server;
    };
    std::vector<Pair> pairs;
    int generation = cutGeneration_;
    auto closeAll = [&] {
        for (auto& pair : pairs) {
            // A reset, as a network that goes away: the broker sees no DISCONNECT.
            linger hard{1, 0};
            setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(pair.client);
            close(pair.server);
        }
        pairs.clear();
    };
    while (!stop_) {
        if (generation != cutGeneration_) {
            generation = cutGeneration_;
            closeAll();
        }
        // Entry 0 is the listener; pair i has its client at 1 + 2i and its server at 2 + 2i.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const auto& pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.server, POLLIN, 0});
        }
        // The 5 ms limit is also how soon a cut or a stop is noticed when no data flows.
        if (poll(fds.data(), fds.size(), 5) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client >= 0) {
                if (cut_) {
                    linger hard{1, 0};
                    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    close(client);
                } else {
                    const int server = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                        pairs.push_back({client, server});
                    } else {
                        close(server);
                        close(client);
                    }
                }
            }
        }
        std::vector<std::size_t> dead;
        // Only the pairs that were polled: one accepted just now waits for the next round.
        const std::size_t polled = (fds.size() - 1) / 2;
        for (std::size_t i = 0; i < polled; ++i) {
            for (int side = 0; side < 2; ++side) {
                const pollfd& fd = fds[1 + 2 * i + static_cast<std::size_t>(side)];
                if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[65536];
                const ssize_t n = read(fd.fd, buffer, sizeof buffer);
                const int other = side == 0 ? pairs[i].server : pairs[i].client;
                // End of stream, an error or a partial write ends the whole pair. The break keeps
                // its index from being listed twice.
                if (n <= 0 || write(other, buffer, static_cast<std::size_t>(n)) != n) {
                    dead.push_back(i);
                    break;
                }
            }
        }
        // From the highest index down: erasing pair 0 first would turn a dead pair 2 into pair 1.
        for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
            close(pairs[*it].client);
            close(pairs[*it].server);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    closeAll();
}

}  // namespace sparkplug::test
