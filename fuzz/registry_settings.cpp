// Fuzzes the registry values as the server's settings and the configuration-file chooser read
// them: any value (any type, any bytes: short, odd, unterminated, over-long) under any of the
// settings' names, `FileName` and `RecentFileNames`. A number setting takes exactly a
// REG_DWORD of four bytes and is left alone otherwise; a text setting never exceeds its bound
// nor holds a zero; the recent list reads as names without separators, and choosing a name
// gives a list that stays within its bounds, ends with the chosen name and reads back as
// written; a stored choice reads back as stored.
//
// Input: values, each a name selector byte, a type byte, a length byte and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/configuration_choice.h"
#include "runtime/identity.h"
#include "runtime/server_settings.h"
#include "platform/win32/text.h"

namespace {

const char16_t* const kNumberNames[] = {
    u"AlwaysForceUpdate",    u"AlwaysUpdateTimestamp", u"ShowPropertyNodes",   u"DormantTime",
    u"DormantCollectionRate", u"ScannerStopDelay",     u"MaxTags",             u"ScanRate",
    u"BackgroundMinIdle",    u"BackgroundPoll",        u"BackgroundPollRate",  u"BackgroundPollDelay",
    u"NamesCaseSensitive",   u"ConversionStrictness",  u"ComponentNumThreads", u"DAComponentNumThreads",
    u"AEComponentNumThreads", u"ChannelMaxTags",       u"SubscriptionUpdateMethod", u"DebugWatchEnable",
    u"WriteAutoUpdateCache", u"TrackingWrites",        u"CreateCounters",      u"ShowCounters",
    u"InitialUpdateDelay"};

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Value {
    bool configuration = false;
    std::u16string name;
    unsigned type = 0;
    std::vector<std::uint8_t> bytes;
};

const std::filesystem::path& Directory() {
    static const std::filesystem::path path = [] {
        std::random_device random;
        std::filesystem::path directory =
            std::filesystem::temp_directory_path() / ("quorvel35-fuzz-registry-settings-" + std::to_string(random()));
        std::filesystem::create_directories(directory);
        return directory;
    }();
    return path;
}

std::string KeyPath(bool configuration) {
    std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\" + Utf16ToUtf8(identity::kVendorName) + "\\" +
                      Utf16ToUtf8(identity::kApplicationName);
    return configuration ? key + "\\Configuration" : key;
}

// The registry file with these values, put in place by a rename as another process would.
void WriteRegistry(const std::vector<Value>& values) {
    std::string text = "Windows Registry Editor Version 5.00\n";
    for (const bool configuration : {false, true}) {
        text += "\n[" + KeyPath(configuration) + "]\n";
        for (const Value& value : values) {
            if (value.configuration != configuration) continue;
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
            text += "\"" + Utf16ToUtf8(value.name) + "\"=" + prefix;
            for (std::size_t k = 0; k < value.bytes.size(); ++k) {
                char byte[4];
                std::snprintf(byte, sizeof byte, "%02x", value.bytes[k]);
                text += (k == 0 ? "" : ",") + std::string(byte);
            }
            text += "\n";
        }
    }
    const std::filesystem::path staged = Directory() / "registry.reg.new";
    {
        std::ofstream file(staged, std::ios::binary | std::ios::trunc);
        file << text;
    }
    std::filesystem::rename(staged, Directory() / "registry.reg");
}

void CheckRecentList(const ConfigurationChoice& choice, std::u16string_view chosen) {
    for (const std::u16string& name : choice.RecentNames())
        Require(name.find(kRecentFileNameSeparator) == std::u16string::npos, "a recent name holds a separator");
    std::u16string listText;
    for (const std::u16string& name : choice.RecentNames()) listText += name + kRecentFileNameSeparator;
    const std::optional<std::u16string> after = RecentFileNamesAfterChoosing(listText, chosen);
    if (!after) return;
    Require(after->size() <= kMaxRecentFileNamesChars, "a recent list grew past what can be read back");
    const std::vector<std::u16string> names = SplitRecentFileNames(*after);
    Require(names.size() <= kMaxRecentFileNames, "a recent list grew past its count");
    Require(!names.empty() && names.back() == chosen, "the chosen name is not the newest");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QUORVEL35_REGISTRY", (Directory() / "registry.reg").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Value> values;
    for (std::size_t at = 0; at + 3 <= size && values.size() < 40;) {
        Value value;
        const unsigned selector = data[at];
        const std::size_t length = data[at + 2];
        value.type = data[at + 1] % 12;
        if (selector % 32 < std::size(kNumberNames)) {
            value.name = kNumberNames[selector % 32];
        } else if (selector % 32 == 30) {
            value.name = u"DefaultAlarmMessageFormat";
        } else {
            value.configuration = true;
            value.name = selector % 2 == 0 ? kFileNameValue : kRecentFileNamesValue;
        }
        at += 3;
        value.bytes.assign(data + at, data + std::min(size, at + length));
        // Texts long enough to pass the bounds: the length byte counts pairs for texts.
        if ((value.type == 1 || value.type == 2) && selector >= 128)
            for (std::size_t k = 0; k < 3; ++k) value.bytes.insert(value.bytes.end(), data + at, data + std::min(size, at + length));
        at += length;
        // A value named twice: the file's last one counts, as for the registry itself.
        std::erase_if(values, [&](const Value& v) { return v.configuration == value.configuration && v.name == value.name; });
        values.push_back(std::move(value));
    }
    WriteRegistry(values);

    ServerSettings settings;
    Require(settings.LoadSettings() == S_OK, "loading settings failed");
    for (const Value& value : values) {
        if (value.configuration) continue;
        if (value.name == u"DefaultAlarmMessageFormat") {
            std::u16string text = u"unchanged";
            if (SUCCEEDED(ServerSettings::ReadTextSetting(value.name.c_str(), text, 255))) {
                Require(value.type == 1 || value.type == 2, "a text setting read from a value that is no text");
                Require(text.size() <= 255 && text.find(u'\0') == std::u16string::npos, "a text setting past its bounds");
            } else {
                Require(text == u"unchanged", "a failed read changed a text setting");
            }
            continue;
        }
        DWORD number = 0x5A5A5A5A;
        const HRESULT hr = ServerSettings::ReadNumberSetting(value.name.c_str(), &number);
        const bool isDword = value.type == 4 && value.bytes.size() == 4;
        Require(SUCCEEDED(hr) == isDword, "a number setting read from a value that is no full REG_DWORD, or not from one");
        if (isDword) {
            const DWORD stored = value.bytes[0] | (value.bytes[1] << 8) | (value.bytes[2] << 16) |
                                 (static_cast<DWORD>(value.bytes[3]) << 24);
            Require(number == stored, "a number setting reads otherwise than stored");
        } else {
            Require(number == 0x5A5A5A5A, "a failed read changed a number setting");
        }
    }

    const ConfigurationChoice choice = ConfigurationChoice::Read();
    Require(choice.FileName().size() <= kMaxChosenFileNameChars, "a file name past its bound");
    Require(choice.FileNameWasRead() || choice.FileName().empty(), "an unread file name is not empty");
    // A name read back may hold what no choice can store (a U+0001 in a file written by hand);
    // the list is only ever computed for a storable one.
    const std::u16string current = choice.FileName().empty() ? u"/etc/quorvel35/plant.txt" : choice.FileName();
    if (UnstorableFileNameReason(current).empty()) CheckRecentList(choice, current);
    const std::u16string chosen = choice.FileName() + u"x";
    if (UnstorableFileNameReason(chosen).empty()) {
        Require(choice.Store(chosen) == S_OK, "a storable name was not stored");
        const ConfigurationChoice after = ConfigurationChoice::Read();
        Require(after.FileName() == chosen, "a stored name reads back otherwise");
        const std::vector<std::u16string>& recent = after.RecentNames();
        Require(std::find(recent.begin(), recent.end(), chosen) != recent.end(), "a stored name is not a recent name");
    } else {
        Require(choice.Store(chosen) == E_INVALIDARG, "an unstorable name was not refused");
    }
    return 0;
}
