// The settings file: what it takes, and the lines it refuses with a message that names them.
#include <gtest/gtest.h>

#include "sparkplug/edge_settings.h"

namespace sparkplug {
namespace {

// Checks the settings parser, the derived settings path and the matcher for write patterns, all on
// strings in memory and without a broker. Accepted texts are checked field by field, while refused
// ones run through one parameterized test that looks for a fragment of the error message. Both
// build mostly on this minimal text, which holds the four required keys, one per line, and is
// valid by itself. It must stay valid, or the refused cases could fail for a reason other than the
// one they name.
const char* kMinimal = "group_id = Plant\nedge_node_id = Edge1\nserver = mqtt://broker.example:1883\nstate_dir = /var/lib/q\n";

TEST(EdgeSettingsFile, ReadsEveryKey) {
    // server and write_allow may be repeated, and each occurrence adds an entry. With the line in
    // kMinimal this gives two servers, in the order of the text. The mqtts server makes ca_file
    // necessary here, as the TlsWithoutCa case below shows.
    const std::string text = std::string(kMinimal) +
                             "# a comment\n"
                             "server = mqtts://backup.example\n"
                             "mqtt_version = 5\n"
                             "ca_file = /etc/q/ca.crt\ncert_file = /etc/q/c.crt\nkey_file = /etc/q/c.key\n"
                             "username = edge\npassword_file = /etc/q/password\n"
                             "primary_host_id = scada\n"
                             "store_max_changes = 5000\ndrain_per_second = 1000\n"
                             "write_allow = PumpStation.Outputs.*\nwrite_allow = Boiler.Setpoint\n"
                             "keepalive_seconds = 15\nreconnect_delay_ms = 500\nconnect_timeout_ms = 3000\n"
                             "rate_ms = 250\ndeadband_percent = 0.5\n";
    EdgeSettings settings;
    std::string error;
    ASSERT_TRUE(ParseEdgeSettings(text, settings, error)) << error;
    // Fatal on a mismatch, because the next lines index both entries.
    ASSERT_EQ(settings.servers.size(), 2u);
    EXPECT_EQ(settings.servers[0].Text(), "mqtt://broker.example:1883");
    // The text gave no port, so 8883 was filled in for mqtts.
    EXPECT_EQ(settings.servers[1].Text(), "mqtts://backup.example:8883");
    EXPECT_EQ(settings.mqttVersion, 5);
    EXPECT_EQ(settings.primaryHostId, "scada");
    EXPECT_EQ(settings.storeMaxChanges, 5000u);
    EXPECT_EQ(settings.writeAllow.size(), 2u);
    EXPECT_EQ(settings.keepAliveSeconds, 15u);
    EXPECT_EQ(settings.rateMs, 250u);
    EXPECT_FLOAT_EQ(settings.percentDeadband, 0.5f);
}

struct BadCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits
    // only.
    const char* name;
    std::string text;
    // A fragment that the error must contain, not the whole message.
    const char* message;
};

class EdgeSettingsRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(EdgeSettingsRefused, NamesTheFault) {
    EdgeSettings settings;
    std::string error;
    EXPECT_FALSE(ParseEdgeSettings(GetParam().text, settings, error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeSettingsRefused,
    ::testing::Values(
        BadCase{"UnknownKey", std::string(kMinimal) + "servers = x\n", "line 5: unknown key servers"},
        BadCase{"NoEquals", std::string(kMinimal) + "group_id Plant\n", "line 5: expected key = value"},
        BadCase{"PasswordInline", std::string(kMinimal) + "password = hunter2\n", "use password_file"},
        BadCase{"BadScheme", std::string(kMinimal) + "server = tcp://x:1\n", "not a server address"},
        BadCase{"BadPort", std::string(kMinimal) + "server = mqtt://x:99999\n", "not a server address"},
        BadCase{"BadNumber", std::string(kMinimal) + "store_max_changes = many\n", "store_max_changes"},
        BadCase{"ZeroBound", std::string(kMinimal) + "store_max_changes = 0\n", "store_max_changes"},
        BadCase{"SlashInGroup", "group_id = Pl/ant\nedge_node_id = E\nserver = mqtt://x\nstate_dir = /s\n", "group_id"},
        BadCase{"HashInNode", "group_id = P\nedge_node_id = E#1\nserver = mqtt://x\nstate_dir = /s\n", "edge_node_id"},
        BadCase{"NoServer", "group_id = P\nedge_node_id = E\nstate_dir = /s\n", "at least one server"},
        BadCase{"TlsWithoutCa", std::string(kMinimal) + "server = mqtts://x\n", "ca_file"},
        BadCase{"CertWithoutKey", std::string(kMinimal) + "cert_file = /c\n", "cert_file and key_file"},
        BadCase{"ZeroRate", std::string(kMinimal) + "rate_ms = 0\n", "rate_ms"},
        BadCase{"DeadbandAbove100", std::string(kMinimal) + "deadband_percent = 101\n", "deadband_percent"},
        BadCase{"DeadbandNotANumber", std::string(kMinimal) + "deadband_percent = 1x\n", "deadband_percent"},
        BadCase{"BadVersion", std::string(kMinimal) + "mqtt_version = 3\n", "mqtt_version"},
        BadCase{"NoStateDir", "group_id = P\nedge_node_id = E\nserver = mqtt://x\n", "state_dir"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EdgeSettingsFile, LiesBesideTheRegistryFileAndTakesTheServicesStateDirectory) {
    // The file name after the last slash is replaced; a path without a slash gives the bare name,
    // relative to the current directory.
    EXPECT_EQ(SettingsPathBeside("/var/lib/quorvel35/registry.reg"), "/var/lib/quorvel35/sparkplug.conf");
    EXPECT_EQ(SettingsPathBeside("registry.reg"), "sparkplug.conf");
    EdgeSettings settings;
    // Set before parsing: the text has no state_dir, so the value already in the settings stands.
    // The NoStateDir case parses the same keys without this preset and is refused.
    settings.stateDir = "/var/lib/quorvel35";
    std::string error;
    ASSERT_TRUE(ParseEdgeSettings("group_id = P\nedge_node_id = E\nserver = mqtt://x\n", settings, error)) << error;
    EXPECT_EQ(settings.stateDir, "/var/lib/quorvel35");
}

// The pattern comes first and must cover the whole name, so Boiler does not match Boiler.Running.
// A star also spans dots: in *.Setpoint it takes Boiler.Zone1. A question mark stands for one
// character, here the 1 of Zone1.
TEST(WritePatterns, MatchLikeAShellGlobAcrossDots) {
    EXPECT_TRUE(MatchesPattern("PumpStation.Outputs.*", "PumpStation.Outputs.ValvePosition"));
    EXPECT_TRUE(MatchesPattern("*.Setpoint", "Boiler.Zone1.Setpoint"));
    EXPECT_TRUE(MatchesPattern("Boiler.Zone?.Setpoint", "Boiler.Zone1.Setpoint"));
    EXPECT_FALSE(MatchesPattern("PumpStation.Outputs.*", "PumpStation.Inputs.Pressure"));
    EXPECT_FALSE(MatchesPattern("Boiler", "Boiler.Running"));
    EXPECT_FALSE(MatchesPattern("", "x"));
    // Many stars against a long text stays quick (no exponential backtracking).
    EXPECT_FALSE(MatchesPattern(std::string(50, '*') + "b", std::string(5000, 'a')));
}

}  // namespace
}  // namespace sparkplug
