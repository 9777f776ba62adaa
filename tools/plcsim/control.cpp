#include "tools/plcsim/control.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace plcsim {

namespace ws = winsock;

namespace {

constexpr std::size_t kMaxLine = 4096;      // a control line longer than this is refused
// Bounds the reply of get: a word takes seven characters (" 0x001A"), so 1024 of them after "ok"
// make 7170.
constexpr std::size_t kMaxWordsPerGet = 1024;

// The views point into line, so the text behind it must outlive them. '\r' counts as a blank,
// which lets CRLF input work although the callers cut at '\n'.
std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && (line[position] == ' ' || line[position] == '\t' || line[position] == '\r')) {
            ++position;
        }
        const std::size_t start = position;
        while (position < line.size() && line[position] != ' ' && line[position] != '\t' && line[position] != '\r') {
            ++position;
        }
        // Trailing blanks leave start at the end of the line. Without this test they would add an
        // empty word, and Execute reads words[0][0].
        if (position > start) {
            words.push_back(line.substr(start, position - start));
        }
    }
    return words;
}

// Takes an optional minus and then decimal or 0x digits that must fill the whole text: "-0x10"
// gives -16, "12a" fails. A leading zero does not mean octal, so "010" is 10. On failure value is
// left alone.
bool ParseNumber(std::string_view text, long long& value) {
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Holding the magnitude to 32 bits lets callers narrow a non-negative result to DWORD without
    // loss and keeps the negation below within long long.
    if (error != std::errc{} || end != text.data() + text.size() || magnitude > 0xFFFFFFFFull) {
        return false;
    }
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// ParseNumber goes first because from_chars does not accept a 0x prefix for a double: "0x10"
// becomes 16 here, while "2.5" falls through to the second parse.
bool ParseDouble(std::string_view text, double& value) {
    long long integer = 0;
    if (ParseNumber(text, integer)) {
        value = static_cast<double>(integer);
        return true;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

bool ParseType(std::string_view text, BYTE& type) {
    long long value = 0;
    // The range is checked before the cast; otherwise 0x100 would wrap to 0x00 and pass as a known
    // type.
    if (!ParseNumber(text, value) || value < 0 || value > 0xFF || !PlcMemory::IsKnownType(static_cast<BYTE>(value))) {
        return false;
    }
    type = static_cast<BYTE>(value);
    return true;
}

// The limit is exclusive: with kMemoryAddressLimit, 0xFFFFFF passes and 0x1000000 fails. Bit
// addresses are checked against sixteen times that.
bool ParseAddress(std::string_view text, DWORD limit, DWORD& address) {
    long long value = 0;
    if (!ParseNumber(text, value) || value < 0 || value >= static_cast<long long>(limit)) {
        return false;
    }
    address = static_cast<DWORD>(value);
    return true;
}

// Accepts signed and unsigned 16-bit notation, hence -32768 to 65535. The mask keeps the two's
// complement pattern, so -2 and 65534 both become 0xFFFE.
bool ParseWordValue(std::string_view text, WORD& word) {
    long long value = 0;
    if (!ParseNumber(text, value) || value < -0x8000 || value > 0xFFFF) {
        return false;
    }
    word = static_cast<WORD>(value & 0xFFFF);
    return true;
}

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string Error(const char* text) { return std::string("error ") + text; }

constexpr const char* kHelp =
    "ok commands: get set getbit setbit fault animate deviations stats help quit (see the README)";

}  // namespace

// An empty reply means there is nothing to send. quit is reset on entry, so a caller that loops
// over lines must test it after each call.
std::string ControlInterpreter::Execute(std::string_view line, bool& quit) {
    quit = false;
    if (line.size() > kMaxLine) {
        return Error("line too long");
    }
    const std::vector<std::string_view> words = SplitWords(line);
    if (words.empty() || words[0][0] == '#') {
        return {};
    }
    const std::string_view command = words[0];
    PlcMemory& memory = simulator_.Memory();
    BYTE type = 0;
    DWORD address = 0;

    if (command == "get") {
        long long count = 1;
        // The size test must stay first: the || chain stops there before words[1] or words[2] is
        // read from a short line.
        if (words.size() < 3 || words.size() > 4 || !ParseType(words[1], type) ||
            !ParseAddress(words[2], kMemoryAddressLimit, address) ||
            (words.size() == 4 && (!ParseNumber(words[3], count) || count < 1 ||
                                   count > static_cast<long long>(kMaxWordsPerGet)))) {
            return Error("usage: get <type> <address> [count 1..1024]");
        }
        std::string reply = "ok";
        // A count that runs past the top of memory shortens the reply instead of failing: "get 0
        // 0xFFFFFE 5" returns two words.
        for (long long i = 0; i < count && address + i < kMemoryAddressLimit; ++i) {
            reply += ' ';
            reply += Hex(memory.Get(type, static_cast<DWORD>(address + i)), 4);
        }
        return reply;
    }
    if (command == "set") {
        // Unlike get, a run that crosses the end is refused. Two values at 0xFFFFFF reach
        // 0x1000001 and fail; one value reaches exactly 0x1000000 and fits.
        if (words.size() < 4 || !ParseType(words[1], type) || !ParseAddress(words[2], kMemoryAddressLimit, address) ||
            address + (words.size() - 3) > kMemoryAddressLimit) {
            return Error("usage: set <type> <address> <value>...");
        }
        // The values are gathered first so that a bad one leaves memory untouched. The single
        // Write then stores them under one lock, so a concurrent Read cannot see half of them.
        std::vector<WORD> values;
        for (std::size_t i = 3; i < words.size(); ++i) {
            WORD word = 0;
            if (!ParseWordValue(words[i], word)) {
                return Error("values are 16-bit numbers");
            }
            values.push_back(word);
        }
        memory.Write(type, address, values);
        return "ok";
    }
    if (command == "getbit" || command == "setbit") {
        const bool set = command == "setbit";
        long long bit = 0;
        if (words.size() != (set ? 4u : 3u) || !ParseType(words[1], type) ||
            !ParseAddress(words[2], kMemoryAddressLimit * 16, address) ||
            (set && (!ParseNumber(words[3], bit) || (bit != 0 && bit != 1)))) {
            return Error(set ? "usage: setbit <type> <bitaddress> 0|1" : "usage: getbit <type> <bitaddress>");
        }
        if (set) {
            memory.SetBit(type, address, bit != 0);
            return "ok";
        }
        return memory.GetBit(type, address) ? "ok 1" : "ok 0";
    }
    if (command == "fault") {
        return Fault(words);
    }
    if (command == "animate") {
        return Animate(words);
    }
    if (command == "deviations") {
        if (words.size() == 2 && words[1] == "clear") {
            simulator_.ClearDeviations();
            return "ok";
        }
        // The count and the entries come from the same list, so they agree even if more deviations
        // are recorded meanwhile.
        const std::vector<Deviation> deviations = simulator_.Deviations();
        std::string reply = "ok " + std::to_string(deviations.size());
        for (const Deviation& deviation : deviations) {
            reply += " | conn " + std::to_string(deviation.connection) + " exchange " +
                     std::to_string(deviation.exchange) + ": " + deviation.text;
        }
        return reply;
    }
    if (command == "stats") {
        const SimulatorStats stats = simulator_.Stats();
        return "ok port=" + std::to_string(simulator_.Port()) + " cpu=" + std::to_string(simulator_.CpuNumber()) +
               " connections=" + std::to_string(stats.connectionsAccepted) + " open=" + std::to_string(stats.connectionsOpen) +
               " requests=" + std::to_string(stats.requests) + " answers=" + std::to_string(stats.answers) +
               " deviations=" + std::to_string(stats.deviations);
    }
    if (command == "help") {
        return kHelp;
    }
    if (command == "quit") {
        quit = true;
        return "ok bye";
    }
    return Error("unknown command; try help");
}

// Options may stand anywhere after the kind, so they are picked out first and the remaining words
// are matched by position. AddFault comes after the last error return, so a refused command
// changes nothing in the simulator.
std::string ControlInterpreter::Fault(const std::vector<std::string_view>& words) {
    if (words.size() == 2 && words[1] == "clear") {
        simulator_.ClearFaults();
        return "ok";
    }
    if (words.size() == 2 && words[1] == "list") {
        std::string reply = "ok";
        for (const FaultRule& rule : simulator_.Faults()) {
            reply += " | " + Describe(rule);
        }
        return reply;
    }
    if (words.size() < 2) {
        return Error("usage: fault <kind> [arguments] [conn=N] [from=N] [times=N] | fault list | fault clear");
    }
    FaultRule rule;
    std::vector<std::string_view> arguments;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string_view word = words[i];
        long long value = 0;
        auto option = [&](std::string_view name) {
            // A bare "conn=" does not count as an option. It lands among the arguments, where it
            // fits no kind, and the command fails.
            return word.size() > name.size() && word.substr(0, name.size()) == name;
        };
        if (option("conn=") || option("from=") || option("times=")) {
            const std::size_t equals = word.find('=');
            if (!ParseNumber(word.substr(equals + 1), value) || value < 0) {
                return Error("conn, from and times take numbers");
            }
            if (option("conn=")) rule.connection = static_cast<std::uint64_t>(value);
            if (option("from=")) rule.fromExchange = value < 1 ? 1 : static_cast<std::uint64_t>(value);
            if (option("times=")) rule.times = static_cast<std::uint64_t>(value);
        } else {
            arguments.push_back(word);
        }
    }
    long long first = 0;
    long long second = 0;
    const std::string_view kind = words[1];
    // Each branch tests the kind before it parses, so a known kind with unsuitable arguments falls
    // through to the usage text.
    if (kind == "delay" && arguments.size() == 1 && ParseNumber(arguments[0], first) && first >= 0) {
        rule.kind = FaultKind::Delay;
        rule.milliseconds = static_cast<DWORD>(first);
    } else if (kind == "silence" && arguments.empty()) {
        rule.kind = FaultKind::Silence;
    } else if (kind == "close" && arguments.empty()) {
        rule.kind = FaultKind::Close;
    } else if (kind == "endcode" && arguments.size() == 1 && ParseNumber(arguments[0], first) && first > 0 && first <= 0xFF) {
        rule.kind = FaultKind::EndCode;
        rule.endCode = static_cast<BYTE>(first);
    } else if (kind == "split" && (arguments.size() == 1 || arguments.size() == 2) && ParseNumber(arguments[0], first) &&
               first >= 0 && (arguments.size() == 1 || (ParseNumber(arguments[1], second) && second >= 0))) {
        rule.kind = FaultKind::Split;
        rule.splitAt = static_cast<std::size_t>(first);
        // "split 3" has no second argument, so second is still 0 and so is the delay.
        rule.milliseconds = static_cast<DWORD>(second);
    } else if (kind == "garbage" && (arguments.size() == 1 || arguments.size() == 2) && ParseNumber(arguments[0], first) &&
               first >= 1 && first <= 4096) {
        rule.kind = FaultKind::Garbage;
        rule.garbageBytes = static_cast<std::size_t>(first);
        // With "instead", or with no second word, placement keeps the value a new FaultRule starts
        // with.
        if (arguments.size() == 2) {
            if (arguments[1] == "before") {
                rule.placement = GarbagePlacement::Before;
            } else if (arguments[1] == "after") {
                rule.placement = GarbagePlacement::After;
            } else if (arguments[1] != "instead") {
                return Error("garbage goes before, instead of or after the answer");
            }
        }
    } else {
        return Error("usage: fault delay <ms> | silence | close | endcode <1..255> | split <bytes> [<ms>] | "
                     "garbage <1..4096> [before|instead|after]");
    }
    simulator_.AddFault(rule);
    return "ok " + Describe(rule);
}

std::string ControlInterpreter::Animate(const std::vector<std::string_view>& words) {
    if (words.size() == 2 && words[1] == "clear") {
        simulator_.ClearAnimations();
        return "ok";
    }
    if (words.size() == 2 && words[1] == "list") {
        std::string reply = "ok";
        for (const Animation& animation : simulator_.Animations()) {
            reply += " | " + Describe(animation);
        }
        return reply;
    }
    Animation animation;
    const std::string_view kind = words.size() > 1 ? words[1] : std::string_view{};
    const bool toggle = kind == "toggle";
    // Type and address are in the same place for the four kinds, so they are checked once,
    // straight into the local animation, which is dropped on an error. A toggle addresses a bit
    // and therefore gets the larger limit.
    const bool valid = words.size() >= 4 && ParseType(words[2], animation.memoryType) &&
                       ParseAddress(words[3], toggle ? kMemoryAddressLimit * 16 : kMemoryAddressLimit, animation.address);
    long long period = 0;
    // The word counts include "animate", kind, type and address, so three numbers make 7. A ramp
    // needs low <= high, which a sine does not; a sine needs a period of at least 1, while a
    // toggle accepts 0.
    if (valid && kind == "ramp" && words.size() == 7 && ParseDouble(words[4], animation.low) &&
        ParseDouble(words[5], animation.high) && ParseDouble(words[6], animation.step) && animation.low <= animation.high) {
        animation.kind = AnimationKind::Ramp;
    } else if (valid && kind == "sine" && words.size() == 7 && ParseDouble(words[4], animation.low) &&
               ParseDouble(words[5], animation.high) && ParseNumber(words[6], period) && period > 0) {
        animation.kind = AnimationKind::Sine;
        animation.periodMs = static_cast<DWORD>(period);
    } else if (valid && kind == "counter" && words.size() == 5 && ParseDouble(words[4], animation.step)) {
        animation.kind = AnimationKind::Counter;
    } else if (valid && toggle && words.size() == 5 && ParseNumber(words[4], period) && period >= 0) {
        animation.kind = AnimationKind::Toggle;
        animation.periodMs = static_cast<DWORD>(period);
    } else {
        return Error("usage: animate ramp <type> <address> <low> <high> <step> | sine <type> <address> <low> <high> "
                     "<period ms> | counter <type> <address> <step> | toggle <type> <bitaddress> <period ms> | list | clear");
    }
    simulator_.AddAnimation(animation);
    return "ok " + Describe(animation);
}

// ---- control port ----

struct ControlServer::Client {
    // Serve closes this socket on the client's own thread; Stop merely joins the thread.
    ws::SOCKET socket = ws::INVALID_SOCKET;
    std::thread thread;
};

ControlServer::ControlServer(PlcSimulator& simulator) : simulator_(simulator) {}

ControlServer::~ControlServer() { Stop(); }

HRESULT ControlServer::Start(const std::string& address, WORD port, std::function<void()> onQuit) {
    onQuit_ = std::move(onQuit);
    const ws::u_long host = ws::inet_addr(address.c_str());
    if (host == ws::INADDR_NONE) {
        return E_INVALIDARG;
    }
    int error = 0;
    if (FAILED(listener_.StartWinsock(error))) {
        return E_FAIL;
    }
    if (FAILED(listener_.Listen(host, port, 4, error))) {
        Stop();
        return E_FAIL;
    }
    port_ = listener_.Port();
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return S_OK;
}

void ControlServer::Stop() {
    stopping_ = true;
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    JoinConnections(lock_, clients_);
    listener_.Close();
}

void ControlServer::AcceptLoop() {
    while (!stopping_) {
        const ws::SOCKET accepted = listener_.Accept(20000);
        if (accepted == ws::INVALID_SOCKET) {
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        clients_.push_back(std::make_unique<Client>());
        Client& client = *clients_.back();
        client.socket = accepted;
        client.thread = std::thread([this, &client] { Serve(client); });
    }
}

void ControlServer::Serve(Client& client) {
    ControlInterpreter interpreter(simulator_);
    std::string pending;
    char chunk[512];
    ws::fd_set readSet;
    bool quit = false;
    while (!stopping_ && !quit) {
        readSet.Clear();
        readSet.Add(client.socket);
        const ws::timeval wait{0, 20000};
        const int ready = ws::select(0, &readSet, nullptr, nullptr, &wait);
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            continue;
        }
        const int received = ws::recv(client.socket, chunk, sizeof chunk, 0);
        if (received <= 0) {
            break;
        }
        // TCP keeps no line boundaries: "sta" followed by "ts\nhelp\n" must yield stats and help,
        // so bytes collect here until a line break arrives.
        pending.append(chunk, static_cast<std::size_t>(received));
        std::size_t end = 0;
        while (!quit && (end = pending.find('\n')) != std::string::npos) {
            // The view points into pending, so the line may be erased only after Execute has
            // returned. Lines that follow a quit are not run.
            std::string reply = interpreter.Execute(std::string_view(pending).substr(0, end), quit);
            pending.erase(0, end + 1);
            if (reply.empty()) {
                continue;
            }
            reply += '\n';
            ws::send(client.socket, reply.data(), static_cast<int>(reply.size()), 0);
        }
        // What exceeds the limit here is a single unfinished line, and it ends the connection so
        // that the buffer stops growing. A finished line that is too long just gets Execute's
        // error, and the client stays connected.
        if (pending.size() > kMaxLine) {
            const char* refusal = "error line too long\n";
            ws::send(client.socket, refusal, static_cast<int>(std::char_traits<char>::length(refusal)), 0);
            break;
        }
    }
    ws::closesocket(client.socket);
    // The handler comes last, after "ok bye" was sent and the socket closed, so a Stop that it
    // sets off has little left to wait for.
    if (quit && onQuit_) {
        onQuit_();
    }
}

}  // namespace plcsim
