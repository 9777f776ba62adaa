#include "tools/client/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

#include "tools/client/config_command.h"
#include "tools/client/result_names.h"

namespace client {

namespace {

std::optional<Command> CommandByName(std::string_view name) {
    if (name == "browse") return Command::Browse;
    if (name == "read") return Command::Read;
    if (name == "write") return Command::Write;
    if (name == "watch") return Command::Watch;
    if (name == "status") return Command::Status;
    if (name == "config") return Command::Config;
    return std::nullopt;
}

const char* CommandName(Command command) {
    switch (command) {
        case Command::Browse: return "browse";
        case Command::Read: return "read";
        case Command::Write: return "write";
        case Command::Watch: return "watch";
        case Command::Status: return "status";
        case Command::Config: return "config";
        case Command::None: break;
    }
    return "";
}

bool ParseNumber(std::string_view text, double& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool ParseUnsigned(std::string_view text, DWORD& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Walks the words; an option's value is either "--name=value" or the next word.
class WordReader {
public:
    explicit WordReader(const std::vector<std::string>& words) : words_(words) {}
    bool Done() const { return next_ >= words_.size(); }
    std::string_view Take() { return words_[next_++]; }
    std::optional<std::string_view> Value(std::string_view& word) {
        const std::size_t equals = word.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view value = word.substr(equals + 1);
            word = word.substr(0, equals);
            return value;
        }
        if (Done()) return std::nullopt;
        return Take();
    }

private:
    const std::vector<std::string>& words_;
    std::size_t next_ = 0;
};

std::string OptionName(std::string_view word) {
    return std::string(word.substr(0, word.find('=')));
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments) {
    ClientRequest request;
    std::vector<std::string> operands;
    bool cacheGiven = false;
    bool deviceGiven = false;
    bool optionsEnded = false;
    WordReader reader(arguments);
    auto fail = [](std::string message) { return ParseOutcome{std::nullopt, std::move(message)}; };

    while (!reader.Done()) {
        std::string_view word = reader.Take();
        // "-5" and "-.5" are values to write, not options.
        const bool isOption = word.size() >= 2 && word[0] == '-' &&
                              !(std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
        if (optionsEnded || !isOption) {
            if (request.command == Command::None && operands.empty() && !optionsEnded) {
                const std::optional<Command> command = CommandByName(word);
                if (!command) return fail("unknown command \"" + std::string(word) + "\"");
                request.command = *command;
                continue;
            }
            operands.emplace_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const std::string name = OptionName(word);
        const bool takesValue = name == "--registry" || name == "--type" || name == "--rate" ||
                                name == "--deadband" || name == "--for";
        std::optional<std::string_view> value;
        if (takesValue) {
            value = reader.Value(word);
            if (!value) return fail("option " + name + " needs a value");
        } else if (word.find('=') != std::string_view::npos) {
            return fail("option " + name + " takes no value");
        }
        const Command command = request.command;
        if (name == "--help" || name == "-h") {
            request.help = true;
        } else if (name == "--version" || name == "-V") {
            request.version = true;
        } else if (name == "--json") {
            request.json = true;
        } else if (name == "--registry") {
            if (value->empty()) return fail("--registry needs a file name");
            request.registryFile = std::string(*value);
        } else if (name == "--flat" && command == Command::Browse) {
            request.flat = true;
        } else if ((name == "--branches" || name == "--leaves") && command == Command::Browse) {
            const BrowseFilter filter = name == "--branches" ? BrowseFilter::Branches : BrowseFilter::Leaves;
            if (request.browseFilter != BrowseFilter::All && request.browseFilter != filter)
                return fail("--branches and --leaves exclude each other");
            request.browseFilter = filter;
        } else if (name == "--cache" && command == Command::Read) {
            cacheGiven = true;
        } else if (name == "--device" && command == Command::Read) {
            deviceGiven = true;
        } else if (name == "--type" && (command == Command::Read || command == Command::Write)) {
            request.requestedType = ParseVarTypeName(*value);
            if (!request.requestedType)
                return fail("--type: \"" + std::string(*value) + "\" is no value type (VT_I2, VT_R8, VT_BSTR, VT_ARRAY|VT_I2, ...)");
        } else if (name == "--rate" && command == Command::Watch) {
            if (!ParseUnsigned(*value, request.updateRateMs) || request.updateRateMs == 0xFFFFFFFF)
                return fail("--rate: \"" + std::string(*value) + "\" is no rate in milliseconds");
        } else if (name == "--deadband" && command == Command::Watch) {
            double percent = 0;
            if (!ParseNumber(*value, percent) || percent < 0.0 || percent > 100.0)
                return fail("--deadband: \"" + std::string(*value) + "\" is no percentage from 0 to 100");
            request.deadbandPercent = static_cast<float>(percent);
        } else if (name == "--for" && command == Command::Watch) {
            double seconds = 0;
            if (!ParseNumber(*value, seconds) || seconds <= 0.0 || seconds > 31536000.0)
                return fail("--for: \"" + std::string(*value) + "\" is no duration in seconds");
            request.durationSeconds = seconds;
        } else {
            if (command == Command::None) return fail("unknown option " + name);
            return fail("unknown option " + name + " for " + CommandName(command));
        }
    }

    if (request.help || request.version) return ParseOutcome{std::move(request), {}};
    switch (request.command) {
        case Command::None: return fail("no command given");
        case Command::Browse:
            if (request.flat && request.browseFilter == BrowseFilter::Branches)
                return fail("--flat lists leaves; it does not go with --branches");
            if (operands.size() > 1) return fail("browse takes at most one branch");
            if (!operands.empty()) request.branch = operands.front();
            break;
        case Command::Read:
            if (cacheGiven && deviceGiven) return fail("--cache and --device exclude each other");
            request.readFromCache = cacheGiven;
            if (operands.empty()) return fail("read needs at least one item");
            request.items = std::move(operands);
            break;
        case Command::Watch:
            if (operands.empty()) return fail("watch needs at least one item");
            request.items = std::move(operands);
            break;
        case Command::Write:
            if (operands.empty() || operands.size() % 2 != 0)
                return fail("write needs pairs of ITEM VALUE");
            for (std::size_t k = 0; k < operands.size(); k += 2) request.writes.emplace_back(operands[k], operands[k + 1]);
            break;
        case Command::Status:
            if (!operands.empty()) return fail("status takes no arguments");
            break;
        case Command::Config:
            if (std::string error = ParseConfigOperands(operands, request); !error.empty()) return fail(std::move(error));
            break;
    }
    return ParseOutcome{std::move(request), {}};
}

std::string HelpText(Command command) {
    switch (command) {
        case Command::None:
            return "usage: quorvel35 [--registry FILE] [--json] COMMAND [ARGUMENTS]\n"
                   "\n"
                   "A command-line OPC DA client of the Quorvel35 server. It creates the server's objects in\n"
                   "its own process, as a COM client's create request does, so the server starts, loads the\n"
                   "configuration file named by the registry value FileName and talks to the PLCs for real.\n"
                   "\n"
                   "commands:\n"
                   "  browse [--flat] [--branches | --leaves] [BRANCH]   item identifiers below BRANCH\n"
                   "  read [--cache | --device] [--type VT] ITEM...      one synchronous read\n"
                   "  write [--type VT] ITEM VALUE [ITEM VALUE ...]      one synchronous write\n"
                   "  watch [--rate MS] [--deadband PERCENT] [--for SECONDS] ITEM...   print data changes\n"
                   "  status                                              the server status\n"
                   "  config [set FILE]                                   the configuration file the server loads\n"
                   "\n"
                   "options:\n"
                   "  --registry FILE   the registry file (overrides QUORVEL35_REGISTRY)\n"
                   "  --json            one JSON object per line instead of tab-separated text\n"
                   "  --help            this text; after a command, the command's help\n"
                   "  --version, -V     the program's name and version\n"
                   "\n"
                   "Each item result is one line: identifier, value, type, quality, timestamp, error.\n"
                   "exit status: 0 every item succeeded, 1 some item failed, 2 usage error, 3 the call failed\n";
        case Command::Browse:
            return "usage: quorvel35 browse [--flat] [--branches | --leaves] [BRANCH]\n"
                   "\n"
                   "Lists the item identifiers below BRANCH (the root when absent), one per line: its\n"
                   "branches and leaves, or only one kind with --branches or --leaves. --flat lists every\n"
                   "leaf below BRANCH, at any depth, as full item identifiers.\n"
                   "With --json each line is {\"item\": ..., \"kind\": \"branch\" or \"leaf\"}.\n";
        case Command::Read:
            return "usage: quorvel35 read [--cache | --device] [--type VT] ITEM...\n"
                   "\n"
                   "Reads all ITEMs in one synchronous read of one group: from the PLC (--device, the\n"
                   "default) or from the server's cache (--cache). --type asks for the values in that type\n"
                   "(VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_ARRAY|VT_I2, ...); by default each\n"
                   "item comes in its canonical type.\n";
        case Command::Write:
            return "usage: quorvel35 write [--type VT] ITEM VALUE [ITEM VALUE ...]\n"
                   "\n"
                   "Writes all values in one synchronous write. Each VALUE is converted from text to the\n"
                   "type given with --type, else to the item's canonical type. Arrays are written as\n"
                   "\"[1, 2, 3]\"; booleans as true/false or 1/0; integers also in 0x hexadecimal.\n";
        case Command::Watch:
            return "usage: quorvel35 watch [--rate MS] [--deadband PERCENT] [--for SECONDS] ITEM...\n"
                   "\n"
                   "Adds the ITEMs to one active group with the update rate MS (default 1000) and the\n"
                   "percent deadband (default 0), and prints every data change as it arrives: first the\n"
                   "current values, then each change. Runs for SECONDS, or until interrupted (Ctrl-C).\n";
        case Command::Config: return ConfigHelpText();
        case Command::Status:
            return "usage: quorvel35 status\n"
                   "\n"
                   "Prints the server status: state, start, current and last update time, group count,\n"
                   "version and vendor.\n";
    }
    return {};
}

}  // namespace client
