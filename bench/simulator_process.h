// What the end-to-end benchmarks share: PLC simulators run as child processes (so that the
// server's CPU figures are its own), their control commands, configuration rows and figures.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/table_schema.h"

namespace bench_support {

// One simulator child: its port, its control input and its output.
struct Simulator {
    pid_t pid = -1;
    int input = -1;  // control commands
    FILE* output = nullptr;
    unsigned port = 0;
};

// Starts `program` on an ephemeral port with animations ticking every `tickMs` (0: none) and
// waits for its ready line.
inline bool StartSimulator(const std::string& program, int tickMs, Simulator& simulator) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        const std::string tick = std::to_string(tickMs);
        execl(program.c_str(), program.c_str(), "--port", "0", "--tick", tick.c_str(), "--quiet",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    simulator.pid = pid;
    simulator.input = toChild[1];
    simulator.output = fdopen(fromChild[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, simulator.output) != nullptr) {
        if (const char* at = std::strstr(line, "listening on 127.0.0.1:")) {
            simulator.port = static_cast<unsigned>(std::strtoul(at + std::strlen("listening on 127.0.0.1:"), nullptr, 10));
            return simulator.port != 0;
        }
    }
    return false;
}

// Sends a command without waiting for its reply (the reply is read later with TakeReply).
inline bool SendCommand(Simulator& simulator, const std::string& command) {
    const std::string line = command + "\n";
    if (write(simulator.input, line.data(), line.size()) == static_cast<ssize_t>(line.size())) return true;
    std::perror("write");
    return false;
}
inline std::string TakeReply(Simulator& simulator) {
    char reply[4096];  // a get of 100 words fits
    if (std::fgets(reply, sizeof reply, simulator.output) == nullptr) return {};
    return reply;
}
// Sends one control command and takes its reply line.
inline std::string Command(Simulator& simulator, const std::string& command) {
    if (!SendCommand(simulator, command)) return {};
    return TakeReply(simulator);
}

inline unsigned long long RequestsOf(Simulator& simulator) {
    const std::string reply = Command(simulator, "stats");
    const auto at = reply.find("requests=");
    return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 9, nullptr, 10);
}

inline double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A configuration row with every column empty but those given.
inline std::string Row(std::u16string_view table, const std::map<int, std::string>& values) {
    const TableSchema* schema = FindTableSchema(table);
    std::string row;
    for (std::size_t column = 0; column < schema->columns.size(); ++column) {
        if (column != 0) row += ',';
        const auto given = values.find(static_cast<int>(column));
        const bool text = schema->columns[column].type == ColumnType::Text;
        if (given == values.end()) {
            if (!text) row += '0';
        } else {
            row += text ? '"' + given->second + '"' : given->second;
        }
    }
    return row;
}

inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    return values[index];
}

}  // namespace bench_support
