/*
 * Reads the server's settings from the registry, opening and closing the key levels anew for each
 * value. QueryValue fetches the raw bytes; QueryDword and QueryText check type and size and touch
 * the caller's variable only on success. LoadSettings relies on that: a missing or malformed value
 * leaves the member as it was. The configuration file name is not part of that load but is looked
 * up at each call, with a default in the module's directory.
 */
#include "runtime/server_settings.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "runtime/identity.h"
#include "runtime/process_flags.h"
#include "platform/com/taskalloc.h"
#include "platform/registry/registry.h"
#include "platform/win32/module.h"

namespace {

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Opens SOFTWARE, the vendor key and the application key one level at a time, for reading,
// as the settings are laid out; `configuration` goes one level deeper. The handles close in
// reverse order when the returned vector goes.
std::vector<KeyHandle> OpenSettingsKey(bool configuration) {
    std::vector<KeyHandle> chain;
    const std::u16string vendor(identity::kVendorName);
    const std::u16string application(identity::kApplicationName);
    const char16_t* levels[] = {u"SOFTWARE", vendor.c_str(), application.c_str(), u"Configuration"};
    HKEY parent = HKEY_LOCAL_MACHINE;
    // Three levels end at the application key; the fourth is "Configuration".
    for (int i = 0; i < (configuration ? 4 : 3); ++i) {
        HKEY opened = nullptr;
        if (RegOpenKeyEx(parent, levels[i], 0, KEY_READ, &opened) != static_cast<LONG>(ERROR_SUCCESS)) {
            while (!chain.empty()) chain.pop_back();
            // An empty chain is the sign of failure. A partly opened one must not be returned,
            // since the caller queries the last handle and would read from the wrong level.
            return chain;
        }
        chain.emplace_back(opened);
        parent = opened;
    }
    return chain;
}

// One value, with its own open and close of the key levels, into a buffer of the stated size.
HRESULT QueryValue(bool configuration, const char16_t* name, DWORD& type, BYTE* buffer, DWORD& size) {
    std::vector<KeyHandle> chain = OpenSettingsKey(configuration);
    // Whatever kept a level from opening, the caller sees "file not found".
    if (chain.empty()) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
    // `size` goes in as the room in the buffer and comes back as the bytes stored. A value larger
    // than the buffer is an error here, not a shortened result.
    const LONG result = RegQueryValueEx(chain.back().get(), name, nullptr, &type, buffer, &size);
    while (!chain.empty()) chain.pop_back();
    return HResultFromWin32(static_cast<DWORD>(result));
}

HRESULT QueryDword(bool configuration, const char16_t* name, DWORD* value) {
    if (name == nullptr || value == nullptr) return E_POINTER;
    DWORD type = 0;
    // Room for exactly one REG_DWORD, put together below with the low byte first: 0x10, 0x27, 0, 0
    // gives 0x2710, which is 10000.
    BYTE buffer[4] = {};
    DWORD size = sizeof buffer;
    if (const HRESULT hr = QueryValue(configuration, name, type, buffer, size); FAILED(hr)) return hr;
    // A number must be a REG_DWORD of its full four bytes; a shorter one would leave part of
    // the number unread.
    if (type != REG_DWORD || size != sizeof buffer) return E_FAIL;
    *value = static_cast<DWORD>(buffer[0]) | (static_cast<DWORD>(buffer[1]) << 8) | (static_cast<DWORD>(buffer[2]) << 16) |
             (static_cast<DWORD>(buffer[3]) << 24);
    return S_OK;
}

HRESULT QueryText(bool configuration, const char16_t* name, std::u16string& value, std::size_t maxChars) {
    if (name == nullptr) return E_POINTER;
    DWORD type = 0;
    // One character more than the limit, for the terminating zero: a limit of 259 gives 520 bytes.
    std::vector<BYTE> buffer((maxChars + 1) * sizeof(char16_t));
    DWORD size = static_cast<DWORD>(buffer.size());
    if (const HRESULT hr = QueryValue(configuration, name, type, buffer.data(), size); FAILED(hr)) return hr;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return E_FAIL;
    if (size % 2 != 0) return E_FAIL;
    // A value without data counts as empty text. It must be handled before the terminator check,
    // where `chars - 1` would wrap around for 0 characters.
    if (size == 0) {
        value.clear();
        return S_OK;
    }
    const std::size_t chars = size / 2;
    auto charAt = [&](std::size_t i) { return static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8)); };
    if (charAt(chars - 1) != u'\0') return E_FAIL;
    std::u16string text;
    // Stops at the first zero, not at the last: "ab", zero, "c", zero gives "ab".
    for (std::size_t i = 0; i < chars && charAt(i) != u'\0'; ++i) text += charAt(i);
    // Assigned only after every check has passed, so a failure leaves the caller's text alone.
    value = std::move(text);
    return S_OK;
}

// The result is dropped on purpose of the load: a number that cannot be read leaves `setting` at
// its present value.
void ReadNumber(const char16_t* name, DWORD& setting) { ServerSettings::ReadNumberSetting(name, &setting); }

}  // namespace

HRESULT ServerSettings::ReadNumberSetting(const char16_t* name, DWORD* value) { return QueryDword(false, name, value); }

// Any number is accepted and passed on as stored; it is not reduced to 0 or 1.
HRESULT ServerSettings::ReadOnOffSetting(const char16_t* name, DWORD* value) { return QueryDword(false, name, value); }

HRESULT ServerSettings::ReadTextSetting(const char16_t* name, std::u16string& value, std::size_t maxChars) {
    return QueryText(false, name, value, maxChars);
}

HRESULT ServerSettings::ReadConfigurationText(const char16_t* name, std::u16string& value, std::size_t maxChars) {
    return QueryText(true, name, value, maxChars);
}

// Returns S_OK whatever could be read. On a repeated call, a value that has since been removed
// keeps what the earlier call read, apart from the two process-wide switches.
HRESULT ServerSettings::LoadSettings() {
    ReadNumber(u"AlwaysForceUpdate", alwaysForceUpdate_);
    ReadNumber(u"AlwaysUpdateTimestamp", alwaysUpdateTimestamp_);
    ReadNumber(u"ShowPropertyNodes", showPropertyNodes_);
    ReadTextSetting(u"DefaultAlarmMessageFormat", defaultAlarmMessageFormat_, kMaxAlarmMessageFormatChars);
    ReadNumber(u"DormantTime", dormantTime_);
    ReadNumber(u"DormantCollectionRate", dormantCollectionRate_);
    ReadNumber(u"ScannerStopDelay", scannerStopDelay_);
    ReadNumber(u"MaxTags", maxTags_);
    ReadNumber(u"ScanRate", scanRate_);
    ReadNumber(u"BackgroundMinIdle", backgroundMinIdle_);
    ReadNumber(u"BackgroundPoll", backgroundPoll_);
    ReadNumber(u"BackgroundPollRate", backgroundPollRate_);
    ReadNumber(u"BackgroundPollDelay", backgroundPollDelay_);
    // These two are not kept in the record, and a missing value switches them off at every
    // start rather than leaving what an earlier start read.
    DWORD namesCaseSensitive = 0;
    ReadNumber(u"NamesCaseSensitive", namesCaseSensitive);
    // Any number other than 0 switches it on.
    SetNamesCaseSensitive(namesCaseSensitive != 0);
    ReadNumber(u"ConversionStrictness", conversionStrictness_);
    ReadNumber(u"ComponentNumThreads", componentNumThreads_);
    ReadNumber(u"DAComponentNumThreads", daComponentNumThreads_);
    ReadNumber(u"AEComponentNumThreads", aeComponentNumThreads_);
    ReadNumber(u"ChannelMaxTags", channelMaxTags_);
    ReadNumber(u"SubscriptionUpdateMethod", subscriptionUpdateMethod_);
    DWORD debugWatch = 0;
    ReadNumber(u"DebugWatchEnable", debugWatch);
    SetDebugWatchEnabled(debugWatch != 0);
    ReadNumber(u"WriteAutoUpdateCache", writeAutoUpdateCache_);
    ReadNumber(u"TrackingWrites", trackingWrites_);
    ReadNumber(u"CreateCounters", createCounters_);
    ReadNumber(u"ShowCounters", showCounters_);
    ReadNumber(u"InitialUpdateDelay", initialUpdateDelay_);
    return S_OK;
}

// The separator itself is counted: in "C:\bin\a.exe" the last one is at 6 and the result is 7, the
// length of "C:\bin\". Without a separator the result is 0, and the directory part is empty.
std::size_t DirectoryPartLength(std::u16string_view path) noexcept {
    const std::size_t separator = path.find_last_of(u"\\/");
    return separator == std::u16string_view::npos ? 0 : separator + 1;
}

std::u16string ServerSettings::ConfigurationFileName() {
    std::u16string name;
    // A stored but empty text is a successful read and is returned as it is; the default below is
    // for a failed read only.
    if (SUCCEEDED(ReadConfigurationText(u"FileName", name, kMaxConfigurationFileNameChars))) return name;
    const std::u16string module = GetModuleFileName();
    // For the module "C:\srv\x.exe" the default becomes "C:\srv\Quorvel35.mdb".
    name = module.substr(0, DirectoryPartLength(module));
    name += identity::kServerName;
    name += u".mdb";
    return name;
}

HRESULT ServerSettings::GetConfigurationFileName(LPOLESTR* name) {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    // Building the text can throw. The exception is turned into a result here, with `*name`
    // already null, so the caller finds no stale pointer after a failure.
    try {
        const std::u16string text = ConfigurationFileName();
        *name = CoTaskMemDuplicateString(text.data(), text.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // A null copy means that the duplicate could not be allocated.
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}
