// Which --service addresses the client takes: the local socket (unix:PATH or a path) and HTTPS;
// plain HTTP and typos are refused, since they would send a password in clear or go nowhere.
#include <gtest/gtest.h>

#include "tools/client/service_connection.h"

namespace client {
namespace {

// When valid is false the parser returns no address, so local and where are not looked at.
struct AddressCase {
    const char* text;
    bool valid;
    bool local;
    const char* where;  // the socket path or the base address
};

class ServiceAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServiceAddressTest, IsTakenOrRefusedWithTheReason) {
    const AddressCase& c = GetParam();
    std::string error;
    const std::optional<ServiceAddress> address = ParseServiceAddress(c.text, error);
    ASSERT_EQ(address.has_value(), c.valid) << c.text << ": " << error;
    // A refusal must name the option in its message. Returning here keeps the lines below from
    // reading an empty optional.
    if (!c.valid) {
        EXPECT_NE(error.find("--service"), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(address->local, c.local);
    EXPECT_EQ(c.local ? address->socketPath : address->baseUrl, c.where);
}

// A closing slash is dropped from an HTTPS address, but a path or a query after the host is
// refused. Text with neither a scheme nor a slash, like plant-server:8443, is taken for neither
// kind, while ./q.sock counts as a path.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServiceAddressTest,
    ::testing::Values(AddressCase{"unix:/run/quorvel35/quorvel35d.sock", true, true, "/run/quorvel35/quorvel35d.sock"},
                      AddressCase{"/tmp/q.sock", true, true, "/tmp/q.sock"},
                      AddressCase{"./q.sock", true, true, "./q.sock"},
                      AddressCase{"https://plant-server:8443", true, false, "https://plant-server:8443"},
                      AddressCase{"https://plant-server:8443/", true, false, "https://plant-server:8443"},
                      AddressCase{"https://[::1]:8443", true, false, "https://[::1]:8443"},
                      AddressCase{"http://plant-server:8443", false, false, ""},
                      AddressCase{"https://plant-server:8443/api", false, false, ""},
                      AddressCase{"https://plant-server:8443?user=x", false, false, ""},
                      AddressCase{"https://", false, false, ""},
                      AddressCase{"unix:", false, false, ""},
                      AddressCase{"plant-server:8443", false, false, ""}));

TEST(ServiceAddress, ASocketPathLongerThanTheKernelTakesIsRefused) {
    std::string error;
    // The path has 121 characters. Linux gives a socket path 108 bytes including the closing zero,
    // which leaves the 107 that the message must mention.
    EXPECT_FALSE(ParseServiceAddress("unix:/" + std::string(120, 'x'), error));
    EXPECT_NE(error.find("107"), std::string::npos) << error;
}

}  // namespace
}  // namespace client
