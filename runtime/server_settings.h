// The server's tuning settings and the name of its configuration file, read from the registry
// key HKEY_LOCAL_MACHINE\SOFTWARE\<vendor>\<application> at every start of the host. The
// server never writes them. A value that is missing, of the wrong type or too long leaves the
// built-in default, silently: no setting stops the host from starting.
#pragma once

#include <string>

#include "platform/win32/winerror.h"

// Names of the two DA-side numbers that the DA component reads through ReadNumberSetting.
inline constexpr const char16_t* kMinUpdateRateName = u"MinUpdateRate";
inline constexpr const char16_t* kDefaultUpdateRateName = u"DefaultUpdateRate";
inline constexpr DWORD kDefaultMinUpdateRate = 2;
inline constexpr DWORD kDefaultDefaultUpdateRate = 50;

inline constexpr std::size_t kMaxAlarmMessageFormatChars = 1023;
inline constexpr std::size_t kMaxConfigurationFileNameChars = 259;

class ServerSettings {
public:
    ServerSettings() = default;

    // Reads every setting in its order; each value has its own open and close of the key.
    // Also sets the process-wide NamesCaseSensitive and debug-watch switches (to 0 when
    // missing). Always S_OK: missing values are no failure.
    HRESULT LoadSettings();

    DWORD AlwaysForceUpdate() const noexcept { return alwaysForceUpdate_; }
    DWORD AlwaysUpdateTimestamp() const noexcept { return alwaysUpdateTimestamp_; }
    DWORD ShowPropertyNodes() const noexcept { return showPropertyNodes_; }
    std::u16string DefaultAlarmMessageFormat() const { return defaultAlarmMessageFormat_; }
    DWORD DormantTime() const noexcept { return dormantTime_; }
    DWORD DormantCollectionRate() const noexcept { return dormantCollectionRate_; }
    DWORD ScannerStopDelay() const noexcept { return scannerStopDelay_; }
    DWORD MaxTags() const noexcept { return maxTags_; }
    DWORD ScanRate() const noexcept { return scanRate_; }
    DWORD BackgroundMinIdle() const noexcept { return backgroundMinIdle_; }
    DWORD BackgroundPoll() const noexcept { return backgroundPoll_; }
    DWORD BackgroundPollRate() const noexcept { return backgroundPollRate_; }
    DWORD BackgroundPollDelay() const noexcept { return backgroundPollDelay_; }
    DWORD ConversionStrictness() const noexcept { return conversionStrictness_; }
    DWORD ComponentNumThreads() const noexcept { return componentNumThreads_; }
    DWORD DAComponentNumThreads() const noexcept { return daComponentNumThreads_; }
    DWORD AEComponentNumThreads() const noexcept { return aeComponentNumThreads_; }
    DWORD ChannelMaxTags() const noexcept { return channelMaxTags_; }
    DWORD SubscriptionUpdateMethod() const noexcept { return subscriptionUpdateMethod_; }
    DWORD WriteAutoUpdateCache() const noexcept { return writeAutoUpdateCache_; }
    DWORD TrackingWrites() const noexcept { return trackingWrites_; }
    DWORD CreateCounters() const noexcept { return createCounters_; }
    DWORD ShowCounters() const noexcept { return showCounters_; }
    DWORD InitialUpdateDelay() const noexcept { return initialUpdateDelay_; }

    // Single values by name from the settings key. On failure (missing key or value, wrong
    // type or length) `value` is left untouched and a failure code returned.
    static HRESULT ReadNumberSetting(const char16_t* name, DWORD* value);
    static HRESULT ReadOnOffSetting(const char16_t* name, DWORD* value);
    static HRESULT ReadTextSetting(const char16_t* name, std::u16string& value, std::size_t maxChars);
    // A text value of the sub-key "Configuration".
    static HRESULT ReadConfigurationText(const char16_t* name, std::u16string& value, std::size_t maxChars);

    // The configuration file name: `FileName` of the sub-key "Configuration"; when missing or
    // unreadable, the executable's directory + the server name + ".mdb". Handed out from the
    // task allocator; the caller frees it with CoTaskMemFree.
    static HRESULT GetConfigurationFileName(LPOLESTR* name);
    static std::u16string ConfigurationFileName();

private:
    DWORD alwaysForceUpdate_ = 0;
    DWORD alwaysUpdateTimestamp_ = 1;
    DWORD showPropertyNodes_ = 0;
    std::u16string defaultAlarmMessageFormat_ = u"%s %s";
    DWORD dormantTime_ = 600000;
    DWORD dormantCollectionRate_ = 10000;
    DWORD scannerStopDelay_ = 15000;
    DWORD maxTags_ = 2147483647;
    DWORD scanRate_ = 50;
    DWORD backgroundMinIdle_ = 200;
    DWORD backgroundPoll_ = 0;
    DWORD backgroundPollRate_ = 500;
    DWORD backgroundPollDelay_ = 1000;
    DWORD conversionStrictness_ = 5;
    DWORD componentNumThreads_ = 2;
    DWORD daComponentNumThreads_ = 2;
    DWORD aeComponentNumThreads_ = 2;
    DWORD channelMaxTags_ = 1000;
    DWORD subscriptionUpdateMethod_ = 0;
    DWORD writeAutoUpdateCache_ = 1;
    DWORD trackingWrites_ = 0;
    DWORD createCounters_ = 0;
    DWORD showCounters_ = 0;
    DWORD initialUpdateDelay_ = 0;
};

// Index just past the last directory separator of a path ('\' as on the target, and '/' as
// on Linux), or 0 when there is none.
std::size_t DirectoryPartLength(std::u16string_view path) noexcept;
