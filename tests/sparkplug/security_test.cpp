// TLS with a CA of the test's own, a client certificate, a user name and a password from a
// file: the node connects, and the password never shows in what it logs. A wrong password is
// a refused connection with a clear error.
#include <cstdlib>
#include <fstream>

#include "edge_fixture.h"

namespace sparkplug::test {
namespace {

// Proves the node's secured connection end to end against a real mosquitto. The fixture first
// makes the certificates and the password file, then starts a second broker that names those files
// in its configuration, and only then attaches a host client to it. Each test takes its settings
// from SecureSettings, starts the node and judges it from outside: by the births that the host
// client sees, the node's status and the collected log lines.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl.
bool MakeCertificates(const std::string& d) {
    const std::string subject = " -subj /CN=";
    return Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + d + "/ca.key -out " + d + "/ca.crt" +
               subject + "quorvel35-test-ca") &&
           Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/server.key -out " + d + "/server.csr" + subject +
               "127.0.0.1") &&
           Shell("printf 'subjectAltName=IP:127.0.0.1\\n' > " + d + "/san.ext") &&
           Shell("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + d + "/server.crt") &&
           Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/client.key -out " + d + "/client.csr" + subject +
               "edge1") &&
           Shell("openssl x509 -req -days 2 -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
               "/ca.key -CAcreateserial -out " + d + "/client.crt") &&
           Shell("chmod a+r " + d + "/*");
}

// Goes unquoted into a shell command in SetUp, so it must stay free of spaces and shell
// characters.
const char* kPassword = "s3cret-Plant-Word";

class SecureServer : public EdgeFixture {
protected:
    void SetUp() override {
        EdgeFixture::SetUp();
        certificates_ = MakeTemporaryDirectory("pki");
        ASSERT_TRUE(MakeCertificates(certificates_));
        ASSERT_TRUE(Shell("mosquitto_passwd -b -c " + certificates_ + "/passwd edge1 " + kPassword + " && chmod a+r " +
                        certificates_ + "/passwd"));
        // Chosen before the broker is built, because the port is written into the listener line of
        // its configuration.
        tlsPort_ = FreePort();
        secure_ = std::make_unique<Broker>("listener " + std::to_string(tlsPort_) + " 127.0.0.1\n" +
                                           "cafile " + certificates_ + "/ca.crt\n" + "certfile " + certificates_ +
                                           "/server.crt\n" + "keyfile " + certificates_ + "/server.key\n" +
                                           "require_certificate true\n" + "password_file " + certificates_ +
                                           "/passwd\n" + "allow_anonymous false\n");
        ASSERT_TRUE(secure_->Start());
        secureHost_ = std::make_unique<HostClient>(secure_->Port(), "secure-host");
    }
    void TearDown() override {
        // The fixture's own part ends first; secure_ and secureHost_ outlive this method and go
        // with the fixture object.
        EdgeFixture::TearDown();
        std::filesystem::remove_all(certificates_);
    }
    EdgeSettings SecureSettings(const std::string& password) {
        EdgeSettings settings = Settings();
        settings.servers = {ServerAddress{"127.0.0.1", tlsPort_, true}};
        settings.caFile = certificates_ + "/ca.crt";
        settings.certFile = certificates_ + "/client.crt";
        settings.keyFile = certificates_ + "/client.key";
        settings.userName = "edge1";
        settings.passwordFile = certificates_ + "/password";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a node can read it. The password is followed by a newline, so a login succeeds only if
        // the reader drops it.
        std::ofstream(settings.passwordFile) << password << "\n";
        return settings;
    }

    std::string certificates_;
    int tlsPort_ = 0;
    std::unique_ptr<Broker> secure_;
    std::unique_ptr<HostClient> secureHost_;
};

TEST_F(SecureServer, ConnectsWithTlsClientCertificateAndPasswordFile) {
    EdgeSettings settings = SecureSettings(kPassword);
    settings.mqttVersion = 5;
    StartNode(settings);
    ASSERT_TRUE(secureHost_->WaitForCount(kNBirth, 1));
    ASSERT_TRUE(secureHost_->WaitForCount(DeviceTopic("DBIRTH", "Boiler"), 1));
    // Checked after the births, so the lines of the whole connection are covered.
    for (const auto& line : Log()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(SecureServer, AWrongPasswordIsARefusedConnectionWithAClearError) {
    StartNode(SecureSettings("not-the-password"));
    // Polled, because the refusal arrives some time after StartNode; the last error is printed if
    // it never does.
    ASSERT_TRUE(Eventually([&] { return node_->Status().lastError.find("refused") != std::string::npos; }))
        << node_->Status().lastError;
    EXPECT_EQ(CountTopic(secureHost_->Messages(), kNBirth), 0u);
    // Looks for the password this node was given, not for kPassword.
    for (const auto& line : Log()) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
}

}  // namespace
}  // namespace sparkplug::test
