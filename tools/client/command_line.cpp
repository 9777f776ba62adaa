/*
 * Turns the words after the program name into a ClientRequest or one error message, and supplies
 * the usage texts. ParseCommandLine makes a single pass: the first plain word picks the command,
 * options go straight into the request, and the remaining words are collected as operands, which
 * the command judges once the pass is over. An option is checked against the command seen so far,
 * so command-specific options have to follow the command word. Parsing ends at the first problem
 * and drops the partly filled request. Option names and limits are also spelled out in the help
 * texts, so a change to one needs the other.
 */
#include "tools/client/command_line.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "tools/client/config_command.h"
#include "comclient/event_catalog.h"
#include "tools/client/result_names.h"

namespace client {

namespace {

// The match is exact and case-sensitive: "Read" or "stat" gives nullopt, which the caller reports
// as an unknown command. A new command needs an entry here, in CommandName, and a case in both
// ParseCommandLine and HelpText.
std::optional<Command> CommandByName(std::string_view name) {
    if (name == "browse") return Command::Browse;
    if (name == "read") return Command::Read;
    if (name == "write") return Command::Write;
    if (name == "watch") return Command::Watch;
    if (name == "status") return Command::Status;
    if (name == "config") return Command::Config;
    if (name == "events") return Command::Events;
    if (name == "conditions") return Command::Conditions;
    if (name == "ack") return Command::Ack;
    return std::nullopt;
}

// The inverse of CommandByName, used to name the command in the message about an option it does
// not have.
const char* CommandName(Command command) {
    switch (command) {
        case Command::Browse: return "browse";
        case Command::Read: return "read";
        case Command::Write: return "write";
        case Command::Watch: return "watch";
        case Command::Status: return "status";
        case Command::Config: return "config";
        case Command::Events: return "events";
        case Command::Conditions: return "conditions";
        case Command::Ack: return "ack";
        case Command::None: break;
    }
    // Reached for Command::None, which has no word of its own; the caller words its message
    // differently in that case and does not ask for a name.
    return "";
}

// The whole text has to be a number: from_chars stops at the first character it cannot use, so
// "12x" is caught by comparing the end pointer. from_chars also accepts "inf" and "nan". The
// isfinite test matters because the callers check ranges with < and >, and both are false for NaN,
// which would then pass as in range.
bool ParseNumber(std::string_view text, double& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Decimal digits only. For an unsigned target from_chars accepts no minus sign, and a number too
// large for a DWORD, such as 4294967296, comes back as an error instead of wrapping. After a false
// return value may already have changed ("12x" leaves 12), so callers must not use it.
bool ParseUnsigned(std::string_view text, DWORD& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Decimal or 0x hexadecimal.
bool ParseIdentifier(std::string_view text, DWORD& value) {
    // from_chars does not understand a 0x prefix, so it is cut off here and the base switched:
    // "0x1F" becomes "1F" in base 16, which is 31. A bare "0x" is too short for this branch, is
    // read as decimal, stops at the x and is refused. Hexadecimal digits without the prefix are
    // refused as well.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "LOW-HIGH", both within the OPC severities 1 to 1000 and LOW not above HIGH.
std::string ParseSeverityRange(std::string_view text, ClientRequest& request) {
    // The common start of the three messages; a non-empty return means failure, an empty string
    // success.
    const std::string refused = "--severity: \"" + std::string(text) + "\" ";
    // The split is at the first dash: "500-1000" gives 500 and 1000. "-5-10" has an empty low part
    // and "5-10-20" the high part "10-20", so ParseUnsigned refuses both.
    const std::size_t dash = text.find('-');
    DWORD low = 0;
    DWORD high = 0;
    if (dash == std::string_view::npos || !ParseUnsigned(text.substr(0, dash), low) ||
        !ParseUnsigned(text.substr(dash + 1), high))
        return refused + "is no range LOW-HIGH (for example 500-1000)";
    // Together with the order check below, these two tests bound both ends: low is at least 1,
    // high at most 1000, and low is not above high. "1500-900" passes here and is refused as
    // reversed.
    if (low < 1 || high > 1000) return refused + "leaves the severities 1 to 1000";
    if (low > high) return refused + "is reversed: LOW is above HIGH";
    // The request is written only after every check has passed. A second --severity replaces the
    // first range.
    request.lowSeverity = low;
    request.highSeverity = high;
    return {};
}

// Accepts an identifier only if the catalog knows it, and appends it to the request, so several
// categories add up. Returns the error text, or an empty string for success, as ParseSeverityRange
// does.
std::string ParseCategory(std::string_view text, ClientRequest& request) {
    DWORD category = 0;
    if (!ParseIdentifier(text, category))
        return "--category: \"" + std::string(text) + "\" is no category identifier (a number such as 0xEC000100)";
    // A mistyped number is answered with the full list of known categories, built from the catalog
    // itself so that it cannot fall behind it.
    if (comclient::FindCatalogCategory(category) == nullptr) {
        std::string known;
        for (const comclient::CatalogCategory& entry : comclient::EventCategoryCatalog()) {
            // Needs 11 characters: "0x", eight digits and the terminating zero.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(entry.id));
            known += std::string(known.empty() ? "" : ", ") + hex + " " + std::string(entry.name);
        }
        return "--category: " + std::string(text) + " is none of the server's categories (" + known + ")";
    }
    // Duplicates are not filtered: the same category given twice is stored twice.
    request.categories.push_back(category);
    return {};
}

// Walks the words; an option's value is either "--name=value" or the next word.
class WordReader {
public:
    // Keeps a reference to the words and hands out views into them, so the vector must outlive the
    // reader and every view taken from it, and must not change meanwhile.
    explicit WordReader(const std::vector<std::string>& words) : words_(words) {}
    bool Done() const { return next_ >= words_.size(); }
    // Has no bounds check; call it only while Done() is false.
    std::string_view Take() { return words_[next_++]; }
    // Gives the value of the option in word and consumes the next word only when there is no "=".
    // An empty value ("--user=") is still a value; nullopt means that the words ran out.
    std::optional<std::string_view> Value(std::string_view& word) {
        // Only the first "=" separates, so "--comment=a=b" has the value "a=b".
        const std::size_t equals = word.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view value = word.substr(equals + 1);
            word = word.substr(0, equals);
            return value;
        }
        if (Done()) return std::nullopt;
        // The next word is taken whatever it looks like: "--comment --json" makes "--json" the
        // comment. This is also what lets a value begin with a dash.
        return Take();
    }

private:
    const std::vector<std::string>& words_;
    std::size_t next_ = 0;
};

// Without an "=", find gives npos and substr then returns the whole word.
std::string OptionName(std::string_view word) {
    return std::string(word.substr(0, word.find('=')));
}

}  // namespace

// The result holds either a request and an empty message, or no request and the message. Values
// are copied out of the arguments into the request, so it does not depend on them afterwards.
ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments) {
    ClientRequest request;
    // Collected without judgement during the pass, because how many are allowed and what they mean
    // depends on the command.
    std::vector<std::string> operands;
    // Two flags instead of writing the request at once, so that a read given both --cache and
    // --device can be refused whatever their order.
    bool cacheGiven = false;
    bool deviceGiven = false;
    bool optionsEnded = false;
    WordReader reader(arguments);
    auto fail = [](std::string message) { return ParseOutcome{std::nullopt, std::move(message)}; };
    // events: the words after --category or --source, up to the next option, are its values.
    enum class ListOption { None, Category, Source } listOption = ListOption::None;

    while (!reader.Done()) {
        // A lone "-" is too short to count as an option and is treated as a plain word.
        std::string_view word = reader.Take();
        // "-5" and "-.5" are values to write, not options.
        const bool isOption = word.size() >= 2 && word[0] == '-' &&
                              !(std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
        // After "--" every word is an operand, even one that starts with a dash. That is how a
        // value such as "-abc" can be written: write -- ITEM -abc.
        if (optionsEnded || !isOption) {
            // The first plain word must be the command. Once "--" has been seen no command is
            // looked for any more, so "-- read X" ends as "no command given".
            if (request.command == Command::None && operands.empty() && !optionsEnded) {
                const std::optional<Command> command = CommandByName(word);
                if (!command) return fail("unknown command \"" + std::string(word) + "\"");
                request.command = *command;
                continue;
            }
            // Further values of a list option: in "events --category 0xEC000100 0xEC000101" the
            // first is handled with the option itself, the second arrives here and goes through
            // the same check.
            if (listOption == ListOption::Category) {
                if (std::string error = ParseCategory(word, request); !error.empty()) return fail(std::move(error));
                continue;
            }
            if (listOption == ListOption::Source) {
                request.sources.emplace_back(word);
                continue;
            }
            operands.emplace_back(word);
            continue;
        }
        // Any option closes an open list, also one that has nothing to do with it: in "events
        // --source A* --json B*" the word B* becomes an operand, which events then refuses.
        listOption = ListOption::None;
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const std::string name = OptionName(word);
        // Every option whose branch below uses *value must be named here. Otherwise value stays
        // empty and dereferencing it is undefined behaviour. The command plays no part yet, so
        // "read --rate 5 X" consumes the 5 before --rate is refused for read.
        const bool takesValue = name == "--registry" || name == "--type" || name == "--rate" ||
                                name == "--deadband" || name == "--for" || name == "--severity" ||
                                name == "--category" || name == "--source" || name == "--wait" ||
                                name == "--comment" || name == "--by" || name == "--service" ||
                                name == "--user" || name == "--ca";
        std::optional<std::string_view> value;
        if (takesValue) {
            value = reader.Value(word);
            if (!value) return fail("option " + name + " needs a value");
        } else if (word.find('=') != std::string_view::npos) {
            return fail("option " + name + " takes no value");
        }
        // The command known at this point of the walk, None before the command word. Branches that
        // test it take their option only after that word; those that do not, such as --json or
        // --registry, work on either side.
        const Command command = request.command;
        if (name == "--help" || name == "-h") {
            request.help = true;
        } else if (name == "--version" || name == "-V") {
            request.version = true;
        } else if (name == "--json") {
            request.json = true;
        } else if (name == "--registry") {
            // An empty value can come from "--registry=" or from an empty quoted argument.
            if (value->empty()) return fail("--registry needs a file name");
            request.registryFile = std::string(*value);
        } else if (name == "--service") {
            if (value->empty()) return fail("--service needs an address (unix:/path/to/socket or https://host:port)");
            request.service = std::string(*value);
        } else if (name == "--user") {
            if (value->empty()) return fail("--user needs a name");
            request.user = std::string(*value);
        } else if (name == "--ca") {
            if (value->empty()) return fail("--ca needs a file name");
            request.caFile = std::string(*value);
        } else if (name == "--insecure") {
            request.insecure = true;
        } else if (name == "--flat" && command == Command::Browse) {
            request.flat = true;
        } else if ((name == "--branches" || name == "--leaves") && command == Command::Browse) {
            // Repeating the same filter is harmless; only a different one after the first is
            // refused, whichever comes first.
            const BrowseFilter filter = name == "--branches" ? BrowseFilter::Branches : BrowseFilter::Leaves;
            if (request.browseFilter != BrowseFilter::All && request.browseFilter != filter)
                return fail("--branches and --leaves exclude each other");
            request.browseFilter = filter;
        } else if (name == "--cache" && command == Command::Read) {
            cacheGiven = true;
        } else if (name == "--device" && command == Command::Read) {
            deviceGiven = true;
        } else if (name == "--type" && (command == Command::Read || command == Command::Write)) {
            // The result is empty for a name that is no type, so the request holds a type from
            // here on only if it was recognised.
            request.requestedType = ParseVarTypeName(*value);
            if (!request.requestedType)
                return fail("--type: \"" + std::string(*value) + "\" is no value type (VT_I2, VT_R8, VT_BSTR, VT_ARRAY|VT_I2, ...)");
        } else if (name == "--rate" && command == Command::Watch) {
            // Zero is accepted; the largest accepted rate is 4294967294, one below the refused
            // 0xFFFFFFFF.
            if (!ParseUnsigned(*value, request.updateRateMs) || request.updateRateMs == 0xFFFFFFFF)
                return fail("--rate: \"" + std::string(*value) + "\" is no rate in milliseconds");
        } else if (name == "--deadband" && command == Command::Watch) {
            double percent = 0;
            // Checked as a double before it is narrowed to float, so the bounds apply to the
            // number as typed. Both 0 and 100 are allowed.
            if (!ParseNumber(*value, percent) || percent < 0.0 || percent > 100.0)
                return fail("--deadband: \"" + std::string(*value) + "\" is no percentage from 0 to 100");
            request.deadbandPercent = static_cast<float>(percent);
        } else if (name == "--for" && (command == Command::Watch || command == Command::Events)) {
            double seconds = 0;
            // Zero is refused here, unlike for --wait, and the upper limit equals 365 days of
            // 86400 seconds.
            if (!ParseNumber(*value, seconds) || seconds <= 0.0 || seconds > 31536000.0)
                return fail("--for: \"" + std::string(*value) + "\" is no duration in seconds");
            request.durationSeconds = seconds;
        } else if (name == "--severity" && command == Command::Events) {
            if (std::string error = ParseSeverityRange(*value, request); !error.empty()) return fail(std::move(error));
        } else if (name == "--category" && command == Command::Events) {
            if (std::string error = ParseCategory(*value, request); !error.empty()) return fail(std::move(error));
            // Set only after the first value was accepted; the plain words that follow are now
            // read as more categories until the next option.
            listOption = ListOption::Category;
        } else if (name == "--source" && command == Command::Events) {
            if (value->empty()) return fail("--source needs a pattern");
            request.sources.emplace_back(*value);
            listOption = ListOption::Source;
        } else if (name == "--wait" && (command == Command::Conditions || command == Command::Ack)) {
            double seconds = 0;
            // Zero is allowed. The message spells out the limit as text, so it has to change
            // together with the constant.
            if (!ParseNumber(*value, seconds) || seconds < 0.0 || seconds > kLongestConditionWaitSeconds)
                return fail("--wait: \"" + std::string(*value) + "\" is no time in seconds from 0 to 3600");
            request.waitSeconds = seconds;
        } else if (name == "--comment" && command == Command::Ack) {
            // An empty comment is accepted, unlike an empty name for --by.
            request.comment = std::string(*value);
        } else if (name == "--by" && command == Command::Ack) {
            // The server refuses an acknowledgement by nobody.
            if (value->empty()) return fail("--by needs a name");
            request.acknowledger = std::string(*value);
        } else {
            // Also reached by a known option that does not belong to the command, for example
            // --rate with read, or one placed before the command word.
            if (command == Command::None) return fail("unknown option " + name);
            return fail("unknown option " + name + " for " + CommandName(command));
        }
    }

    // Leaves before the operand checks, so "--help" works without a command and "read --help"
    // without an item. Errors found during the pass still win: "read --bogus --help" fails.
    if (request.help || request.version) return ParseOutcome{std::move(request), {}};
    switch (request.command) {
        case Command::None: return fail("no command given");
        case Command::Browse:
            // Checked after the pass because the two options may come in either order. --flat with
            // --leaves is accepted, as leaves are what --flat lists.
            if (request.flat && request.browseFilter == BrowseFilter::Branches)
                return fail("--flat lists leaves; it does not go with --branches");
            if (operands.size() > 1) return fail("browse takes at most one branch");
            if (!operands.empty()) request.branch = operands.front();
            break;
        case Command::Read:
            if (cacheGiven && deviceGiven) return fail("--cache and --device exclude each other");
            // False also when neither option was given, which makes the device the default.
            request.readFromCache = cacheGiven;
            if (operands.empty()) return fail("read needs at least one item");
            request.items = std::move(operands);
            break;
        case Command::Watch:
            if (operands.empty()) return fail("watch needs at least one item");
            request.items = std::move(operands);
            break;
        case Command::Write:
            // An odd count means that an item or a value is missing, and pairing would shift
            // everything after the gap. This check also guarantees that operands[k + 1] exists in
            // the loop.
            if (operands.empty() || operands.size() % 2 != 0)
                return fail("write needs pairs of ITEM VALUE");
            // "A 1 B -2" becomes (A, 1) and (B, -2), in the order given. The values stay text
            // here.
            for (std::size_t k = 0; k < operands.size(); k += 2) request.writes.emplace_back(operands[k], operands[k + 1]);
            break;
        case Command::Status:
            if (!operands.empty()) return fail("status takes no arguments");
            break;
        case Command::Config:
            // The config words have their own grammar, parsed in config_command; it reports in the
            // same way, with an empty string for success.
            if (std::string error = ParseConfigOperands(operands, request); !error.empty()) return fail(std::move(error));
            break;
        case Command::Events:
            // The message names the first stray word, because a word meant for a list easily ends
            // up here when another option stands in between.
            if (!operands.empty()) return fail("events takes no operands (\"" + operands.front() + "\")");
            break;
        case Command::Conditions:
            if (!operands.empty()) return fail("conditions takes no operands");
            break;
        case Command::Ack:
            if (operands.empty() || operands.size() % 2 != 0) return fail("ack needs pairs of SOURCE CONDITION");
            // Paired like the writes: "S1 C1 S2 C2" gives (S1, C1) and (S2, C2).
            for (std::size_t k = 0; k < operands.size(); k += 2)
                request.acknowledgements.emplace_back(operands[k], operands[k + 1]);
            break;
    }
    return ParseOutcome{std::move(request), {}};
}

// Command::None stands for the general help. The texts are fixed strings: defaults, limits and
// option lists in them do not follow the code and have to be edited by hand.
std::string HelpText(Command command) {
    switch (command) {
        case Command::None:
            return "usage: quorvel35 [--registry FILE] [--json] COMMAND [ARGUMENTS]\n"
                   "\n"
                   "A command-line OPC DA and AE client of the Quorvel35 server. It creates the server's objects in\n"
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
                   "  config check [FILE]                                 loads a file as the server would, reports its problems\n"
                   "  config reload                                       (--service) the service checks, then reloads its file\n"
                   "  events [--for SECONDS] [--severity LOW-HIGH] [--category ID...] [--source PATTERN...]\n"
                   "                                                      print alarms and events as they come\n"
                   "  conditions [--wait SECONDS]                         the state of every condition\n"
                   "  ack [--comment TEXT] [--by NAME] [--wait SECONDS] SOURCE CONDITION [SOURCE CONDITION ...]\n"
                   "                                                      acknowledge conditions\n"
                   "\n"
                   "options:\n"
                   "  --registry FILE   the registry file (overrides QUORVEL35_REGISTRY)\n"
                   "  --service URL     ask the running service (overrides QUORVEL35_SERVICE): unix:/path\n"
                   "                    for its local socket, https://host:port with --user NAME (password\n"
                   "                    from QUORVEL35_PASSWORD or a prompt), --ca FILE, --insecure\n"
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
        // The defaults 1000 and 0 are written out here and not taken from ClientRequest; keep the
        // two in step.
        case Command::Watch:
            return "usage: quorvel35 watch [--rate MS] [--deadband PERCENT] [--for SECONDS] ITEM...\n"
                   "\n"
                   "Adds the ITEMs to one active group with the update rate MS (default 1000) and the\n"
                   "percent deadband (default 0), and prints every data change as it arrives: first the\n"
                   "current values, then each change. Runs for SECONDS, or until interrupted (Ctrl-C).\n";
        // Kept beside the parser for the config words, so that grammar and help change together.
        case Command::Config: return ConfigHelpText();
        // The category list is typed in by hand, while ParseCategory builds its own from the
        // catalog. A category added there is accepted at once but has to be added to this text.
        case Command::Events:
            return "usage: quorvel35 events [--for SECONDS] [--severity LOW-HIGH] [--category ID...] [--source PATTERN...]\n"
                   "\n"
                   "Subscribes to the server's alarms and events and prints each event as it arrives: source,\n"
                   "time, message, category, severity, condition, sub-condition, change mask, new state and\n"
                   "the attributes that have a value (\"-\" for what a simple or tracking event lacks). Runs for\n"
                   "SECONDS, or until interrupted (Ctrl-C).\n"
                   "\n"
                   "  --severity LOW-HIGH   only events of these severities (1 to 1000; default 1-1000)\n"
                   "  --category ID...      only these categories, as numbers: 0xEC000100 Limit, 0xEC000101\n"
                   "                        Digital, 0xEC000102 Alarm Active, 0xEC00000A Advanced Control,\n"
                   "                        0xEC000007 System Message, 0xEC000005/6/8/9 (never raised)\n"
                   "  --source PATTERN...   only these sources (item identifiers; OPC wildcards * ? # [list])\n"
                   "\n"
                   "Each command starts a server of its own: the events are those of this server's alarm side\n"
                   "(the first evaluation of every condition shortly after the start, then every change).\n";
        // The 20 seconds named here appear again in the text for ack.
        case Command::Conditions:
            return "usage: quorvel35 conditions [--wait SECONDS]\n"
                   "\n"
                   "Prints the state of every condition, one per line: source, condition, active or inactive,\n"
                   "acknowledged or unacknowledged, sub-condition, severity, message, time of the last change\n"
                   "and quality. Active and unacknowledged conditions come from a refresh; the others from\n"
                   "their last event.\n"
                   "\n"
                   "The command's own server has evaluated nothing when it starts: the command first waits\n"
                   "until a value has reached every condition (its quality is no longer the initial one), at\n"
                   "most SECONDS (default 20). A condition that no value reached by then is printed with what\n"
                   "is known and named in a warning.\n";
        case Command::Ack:
            return "usage: quorvel35 ack [--comment TEXT] [--by NAME] [--wait SECONDS] SOURCE CONDITION [SOURCE CONDITION ...]\n"
                   "\n"
                   "Acknowledges each condition (SOURCE is the item identifier, CONDITION the condition name,\n"
                   "DIGITAL_EXCEPTION or LIMIT_EXCEEDED) in one AckCondition call, as the acknowledger NAME\n"
                   "(default: the user the process runs as) with the comment TEXT. The acknowledgement\n"
                   "needs the active time and cookie of the condition's latest activation: the command waits\n"
                   "for the conditions' first evaluation as conditions does (at most SECONDS, default 20) and\n"
                   "takes them from a refresh.\n"
                   "\n"
                   "Prints one line per condition as conditions does, with the state after the\n"
                   "acknowledgement and its result as the last field. OPC_S_ALREADYACKED is a success; an\n"
                   "unknown condition fails with E_INVALIDARG. The acknowledgement lasts as long as the\n"
                   "command's own server.\n";
        case Command::Status:
            return "usage: quorvel35 status\n"
                   "\n"
                   "Prints the server status: state, start, current and last update time, group count,\n"
                   "version and vendor.\n";
    }
    // Reached only for a value outside the enumeration; each named command returns its text above.
    return {};
}

}  // namespace client
