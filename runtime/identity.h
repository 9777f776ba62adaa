// Who the server is: the names, version and class identifiers that registration, the
// settings key and the DA server status quote. The four GUIDs were chosen once; clients and
// registry files depend on them, so they never change.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "resources/version_data.h"

namespace identity {

// The vendor's names and the version come from the version data, which the programs' --version
// and the build read too.
inline constexpr std::u16string_view kVendorName = version_data::kVendorName;
inline constexpr std::u16string_view kApplicationName = version_data::kApplicationName;
inline constexpr std::u16string_view kServerName = u"Quorvel35";

inline constexpr WORD kVersionMajor = version_data::kMajor;
inline constexpr WORD kVersionMinor = version_data::kMinor;
inline constexpr WORD kVersionBuild = version_data::kBuild;

// The vendor name, one blank and the application name.
std::u16string VendorInformation();

inline constexpr CLSID kDaServerClsid = MakeGuid("F5391F0A-EF5B-48AD-B1F9-8305F230CBA9");
inline constexpr CLSID kAeServerClsid = MakeGuid("82EE4B38-EC7A-4C97-907C-AF2F6212C50A");
inline constexpr CLSID kManagerClsid = MakeGuid("865E8CCD-53F3-405D-977D-55BB96F60AC3");
inline constexpr GUID kAppId = MakeGuid("0FA681C0-A625-4CCC-83FC-1F82BECB4412");

// The automation interfaces of the administrator and of the host's administration; chosen
// once like the class identifiers, since scripts that bind early depend on them.
inline constexpr IID kServerManagerIid = MakeGuid("C2E6A8F1-3B74-4D09-A5E2-7F18D4C6B930");
inline constexpr IID kHostAdministrationIid = MakeGuid("5A9D03B7-E2C8-4F61-8B4D-19E7C0A2F653");

inline constexpr std::u16string_view kDaServerProgId = u"Tervane.Quorvel30DA.3";
inline constexpr std::u16string_view kDaServerIndependentProgId = u"Tervane.Quorvel30DA";
inline constexpr std::u16string_view kAeServerProgId = u"Tervane.Quorvel30AE.1";
inline constexpr std::u16string_view kAeServerIndependentProgId = u"Tervane.Quorvel30AE";
inline constexpr std::u16string_view kManagerProgId = u"Tervane.Quorvel30.Manager.1";
inline constexpr std::u16string_view kManagerIndependentProgId = u"Tervane.Quorvel30.Manager";

// The trace file of the server process; the trace library decides its directory.
inline constexpr const char* kTraceFileName = "WCEQuorvel35.tbl";

}  // namespace identity
