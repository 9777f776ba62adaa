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
#include "platform/win32/text.h"
#include "platform/win32/wintypes.h"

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

// The configuration of one PLC per simulator: device d + 1 "PLC<d+1>" of `modelKey` with 2 s
// time-outs, and words 0 to `words` - 1 of area 5 as one-word items "W<i>"; with a `lastWordName`,
// word `words` as one more item of that name.
inline std::string PlantText(const std::vector<Simulator>& simulators, int modelKey, DWORD words,
                             const char* lastWordName = nullptr) {
    std::string text;
    for (const TableSchema& schema : ConfigurationTables()) {
        text += "#" + Utf16ToUtf8(schema.name) + "\r\ncolumns\r\n";
        if (schema.name == table_names::kDevices) {
            for (std::size_t d = 0; d < simulators.size(); ++d) {
                text += Row(table_names::kDevices, {{0, std::to_string(d + 1)},
                                                    {2, "PLC" + std::to_string(d + 1)},
                                                    {5, "127.0.0.1"},
                                                    {6, std::to_string(simulators[d].port)},
                                                    {8, std::to_string(modelKey)},
                                                    {10, "2000"},
                                                    {11, "2000"}}) +
                        "\r\n";
            }
        } else if (schema.name == table_names::kDataItemsRoot) {
            int id = 1;
            const DWORD items = lastWordName != nullptr ? words + 1 : words;
            for (std::size_t d = 0; d < simulators.size(); ++d) {
                for (DWORD i = 0; i < items; ++i, ++id) {
                    const std::string name = i == words ? lastWordName : "W" + std::to_string(i);
                    text += Row(table_names::kDataItemsRoot, {{0, std::to_string(id)},
                                                              {1, std::to_string(d + 1)},
                                                              {2, name},
                                                              {26, "5"},
                                                              {27, std::to_string(i)},
                                                              {31, "3"}}) +
                            "\r\n";
                }
            }
        }
    }
    return text;
}

inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    return values[index];
}

}  // namespace bench_support
