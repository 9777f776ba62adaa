/*
 * Turns captured messages into decoded ones by handing them to an external node script and parsing
 * its answer. Messages go out through a temporary file, one tab-separated line each, and come back
 * over a pipe as tagged lines. A message line opens a new entry and the metric lines after it fill
 * that entry, so line order carries the structure. Failures to run the script are recorded as test
 * failures, not thrown.
 */
#include "tahu_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace sparkplug::test {
namespace {

// Keeps empty fields, so positions stay fixed: "a\t\tb" gives "a", "", "b". An empty line still
// yields one empty field, which makes f[0] valid for the caller.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// JSON.stringify of a string: quotes, backslash escapes and \u escapes of control characters.
std::string UnJson(const std::string& quoted) {
    std::string out;
    // Starts after the opening quote and stops before the closing one. Comparing i + 1 avoids the
    // unsigned wrap that size() - 1 would have on empty input.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        c = quoted[++i];
        switch (c) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': out.push_back(static_cast<char>(std::stoi(quoted.substr(i + 1, 4), nullptr, 16))); i += 4; break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

template <typename T>
std::optional<T> Optional(const std::string& field) {
    // "-" marks an absent value, kept apart from a real 0.
    if (field == "-") return std::nullopt;
    return static_cast<T>(std::stoll(field));
}

std::optional<unsigned long long> OptionalUnsigned(const std::string& field) {
    if (field == "-") return std::nullopt;
    return std::stoull(field);
}

}  // namespace

// Metrics without a name are skipped, and the first of several equal names wins. The pointer
// refers into metrics, so it lasts only as long as that vector is unchanged.
const DecodedMetric* DecodedMessage::Find(const std::string& name) const {
    for (const auto& metric : metrics)
        if (metric.name && *metric.name == name) return &metric;
    return nullptr;
}

std::vector<DecodedMessage> DecodeWithTahu(const std::vector<CapturedMessage>& messages) {
    char inputName[] = "/tmp/sparkplug-capture-XXXXXX";
    const int fd = mkstemp(inputName);
    EXPECT_GE(fd, 0);
    close(fd);
    {
        // The inner scope closes the stream, so everything is flushed to disk before node opens
        // the file.
        std::ofstream input(inputName);
        static const char* hex = "0123456789abcdef";
        for (const auto& m : messages) {
            input << m.topic << '\t' << m.qos << '\t' << (m.retain ? 1 : 0) << '\t';
            // Hex keeps tabs, newlines and zero bytes of the payload from breaking the line
            // format. The unsigned type keeps bytes from 0x80 up from giving a negative index.
            for (unsigned char c : m.payload) input << hex[c >> 4] << hex[c & 15];
            input << '\n';
        }
    }
    const std::string command = std::string("node ") + QUORVEL35_SPARKPLUG_HOST_DIR + "/decode.cjs " + inputName;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        // A non-zero exit fails the test, yet whatever output arrived is still parsed below.
        EXPECT_EQ(pclose(pipe), 0) << "the Tahu decoder failed: " << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    std::remove(inputName);

    std::vector<DecodedMessage> decoded;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto f = SplitTabs(line);
        if (f[0] == "BAD") {
            DecodedMessage message;
            message.topic = UnJson(f[1]);
            message.bad = true;
            decoded.push_back(message);
        } else if (f[0] == "MSG" && f.size() >= 7) {
            DecodedMessage message;
            message.topic = UnJson(f[1]);
            message.qos = std::stoi(f[2]);
            message.retain = f[3] == "1";
            message.seq = OptionalUnsigned(f[4]);
            message.timestamp = OptionalUnsigned(f[5]);
            decoded.push_back(message);
        } else if (f[0] == "MET" && f.size() >= 9 && !decoded.empty()) {
            DecodedMetric metric;
            // A metric really named "-" arrives in quotes, so it is not taken for a missing name.
            if (f[1] != "-") metric.name = UnJson(f[1]);
            metric.alias = OptionalUnsigned(f[2]);
            metric.type = f[3];
            metric.value = UnJson(f[4]);
            metric.historical = f[5] == "1";
            metric.quality = Optional<long long>(f[6]);
            metric.opcQuality = Optional<long long>(f[7]);
            metric.timestamp = OptionalUnsigned(f[8]);
            decoded.back().metrics.push_back(metric);
        }
    }
    return decoded;
}

}  // namespace sparkplug::test
