// quorvel35-sparkplug as an operator runs it: a registry file, sparkplug.conf beside it, a
// simulated PLC and a real mosquitto; SIGTERM ends it with NDEATH before the disconnect.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "host_client.h"
#include "tahu_decoder.h"
#include "tests/service/service_fixture.h"

namespace sparkplug::test {
namespace {

using service_test::DeviceRow;
using service_test::kWordMemory;
using service_test::WordItemRow;

// Sets up the PLC, the broker, the listening host and the configuration files in that order, since
// the files contain the ports of the first two. The program itself starts only when a test calls
// Run.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("quorvel35-sparkplug-program-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        ASSERT_EQ(plc_.Start(options), S_OK);
        // Words 0 to 2 hold 700, 701 and 702 before the program first reads them, so the births
        // have known values.
        for (DWORD w = 0; w < 3; ++w) plc_.Memory().Set(kWordMemory, w, static_cast<WORD>(700 + w));
        ASSERT_TRUE(broker_.Start());
        // The host subscribes before the program starts, so it is there to record the first
        // births.
        host_ = std::make_unique<HostClient>(broker_.Port());
        ASSERT_TRUE(host_->Connected());
        std::vector<std::pair<std::string, std::string>> rows = {{"Devices", DeviceRow(1, "PLC1", plc_.Port())}};
        // Item ids start at 1 and word addresses at 0: W0 is item 1 on word 0, and W2 is item 3 on
        // word 2.
        for (int w = 0; w < 3; ++w) rows.emplace_back("DataItemsRoot", WordItemRow(w + 1, 1, "W" + std::to_string(w), w));
        // Each unnamed stream is closed at the end of its statement, so the files are complete on
        // disk before Run starts the program.
        std::ofstream(dir_ / "plant.txt", std::ios::binary) << test_support::ConfigurationText(rows);
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
               "\"FileName\"=\""
            << (dir_ / "plant.txt").string() << "\"\r\n";
        std::ofstream(dir_ / "sparkplug.conf") << "group_id = Plant\nedge_node_id = Edge1\nserver = mqtt://127.0.0.1:"
                                               << broker_.Port() << "\nrate_ms = 100\nreconnect_delay_ms = 50\n";
    }

    void TearDown() override {
        // Only a test that ended early leaves a child here. The guard matters: kill with -1 would
        // signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        plc_.Stop();
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void Run() {
        // Everything the child needs is made before the fork: this process has threads, so
        // the child may do no more than exec.
        std::vector<std::string> environment;
        // An inherited setting is dropped, so that the one added below is the only one. The 13
        // characters include the equals sign, so a longer variable name with the same beginning is
        // kept.
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "KESTRACE_DIR=", 13) != 0) environment.emplace_back(*entry);
        environment.push_back("KESTRACE_DIR=" + dir_.string());
        std::vector<char*> envp;
        // The pointers lead into the strings of environment, so they are taken only after its last
        // push_back, which could have moved them.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = QUORVEL35_SPARKPLUG_PROGRAM, name = "quorvel35-sparkplug", option = "--registry",
                    registry = (dir_ / "registry.reg").string();
        // execve takes pointers to non-const characters, hence named strings instead of literals;
        // the null pointer ends the list.
        char* argv[] = {name.data(), option.data(), registry.data(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            execve(program.c_str(), argv, envp.data());
            // Reached only if execve failed. _exit skips the exit handlers and the stdio buffers
            // copied from the parent, which exit would run and write a second time.
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
    }

    std::filesystem::path dir_;
    plcsim::PlcSimulator plc_;
    Broker broker_;
    std::unique_ptr<HostClient> host_;
    pid_t pid_ = -1;
};

// tck-id-operational-behavior-edge-node-intentional-disconnect-ndeath, tck-id-payloads-ndeath-
// bdseq: the program publishes its births with the PLC's memory; on SIGTERM it publishes NDEATH
// with the session's bdSeq before it disconnects, and exits 0.
TEST_F(Program, tck_id_operational_behavior_edge_node_intentional_disconnect_ndeath_on_sigterm) {
    Run();
    // The write below must come after the birth; earlier, 4242 could be part of the birth itself
    // and no DDATA would follow.
    ASSERT_TRUE(host_->WaitForCount("spBv1.0/Plant/DBIRTH/Edge1/PLC1", 1, std::chrono::seconds(30)));
    const std::string ddata = "spBv1.0/Plant/DDATA/Edge1/PLC1";
    plc_.Memory().Set(kWordMemory, 1, 4242);
    ASSERT_TRUE(host_->WaitForCount(ddata, 1, std::chrono::seconds(20)));
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    // The child has been reaped and its id may be given to another process, so TearDown must not
    // signal it.
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The program's exit does not mean that the broker has already delivered its last message to
    // this host.
    ASSERT_TRUE(host_->WaitForCount("spBv1.0/Plant/NDEATH/Edge1", 1));

    const auto decoded = DecodeWithTahu(host_->Messages());
    // Both pointers lead into decoded, which therefore stays unchanged while they are in use.
    const DecodedMessage* birth = nullptr;
    const DecodedMessage* death = nullptr;
    for (const auto& message : decoded) {
        if (message.topic == "spBv1.0/Plant/NBIRTH/Edge1") birth = &message;
        if (message.topic == "spBv1.0/Plant/NDEATH/Edge1") death = &message;
        if (message.topic == "spBv1.0/Plant/DBIRTH/Edge1/PLC1") {
            ASSERT_NE(message.Find("PLC1/W0"), nullptr);
            EXPECT_EQ(message.Find("PLC1/W0")->value, "700");
        }
    }
    ASSERT_TRUE(birth && death && birth->Find("bdSeq") && death->Find("bdSeq"));
    EXPECT_EQ(birth->Find("bdSeq")->value, death->Find("bdSeq")->value);
    // Nothing may follow the NDEATH, neither data nor another birth.
    EXPECT_EQ(decoded.back().topic, "spBv1.0/Plant/NDEATH/Edge1");
}

// SIGHUP reloads the configuration the registry names: the node restarts on the new plant
// (NDEATH, then births with the items the new file has).
TEST_F(Program, tck_id_operational_behavior_edge_node_birth_sequence_after_sighup) {
    Run();
    ASSERT_TRUE(host_->WaitForCount("spBv1.0/Plant/DBIRTH/Edge1/PLC1", 1, std::chrono::seconds(30)));
    std::vector<std::pair<std::string, std::string>> rows = {{"Devices", DeviceRow(1, "PLC1", plc_.Port())}};
    // Same device, ids and words as before, but the items are now N0 to N2, so a birth shows by
    // its names which file it was made from.
    for (int w = 0; w < 3; ++w) rows.emplace_back("DataItemsRoot", WordItemRow(w + 1, 1, "N" + std::to_string(w), w));
    // The new file is closed before the signal goes out; otherwise the program could read half of
    // it.
    std::ofstream(dir_ / "plant.txt", std::ios::binary | std::ios::trunc) << test_support::ConfigurationText(rows);
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
    ASSERT_TRUE(host_->WaitForCount("spBv1.0/Plant/NDEATH/Edge1", 1, std::chrono::seconds(30)));
    // The host still has the first DBIRTH on record, so the one after the reload is the second.
    ASSERT_TRUE(host_->WaitForCount("spBv1.0/Plant/DBIRTH/Edge1/PLC1", 2, std::chrono::seconds(30)));
    const DecodedMessage* birth = nullptr;
    const auto decoded = DecodeWithTahu(host_->Messages());
    // No break here: the last match wins, which is the birth after the reload.
    for (const auto& message : decoded)
        if (message.topic == "spBv1.0/Plant/DBIRTH/Edge1/PLC1") birth = &message;
    ASSERT_NE(birth, nullptr);
    // N2 alone would also pass if new items were merely added; the missing W2 shows that the old
    // ones are gone.
    EXPECT_NE(birth->Find("PLC1/N2"), nullptr);
    EXPECT_EQ(birth->Find("PLC1/W2"), nullptr);
    // The program must still end cleanly after a reload, with exit code 0.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace sparkplug::test
