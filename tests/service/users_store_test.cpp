// The users file as `quorvel35d user add` has always written it, its checks, and the rule for
// failed logins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/win32/time.h"
#include "service/users_store.h"
#include "tests/support/settings_registry.h"

namespace service_test {
namespace {

// Made with the endpoint's own code (Node's crypto.scrypt, N 16384, r 8, p 1): password "secret".
constexpr const char* kExistingLine =
    "op:scrypt:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:41uBuEIHgVau41v1q9BTZzisnSi/olB0DbA83e36fiY=";

class UsersStoreTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return scratch_.Directory() / "users"; }
    void Write(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }

    ScratchRegistry scratch_;
    ScopedTimeSeam seam_{1000};  // the penalties, a thousandth
};

TEST_F(UsersStoreTest, ReadsTheFileTheEndpointWrote) {
    Write(std::string("# users\n") + kExistingLine + "\n\n");
    service::UsersStore store(File().string());
    EXPECT_TRUE(store.Load().empty());
    EXPECT_TRUE(store.Has("op"));
    EXPECT_TRUE(store.Verify("op", "secret", "10.0.0.1"));
    EXPECT_FALSE(store.Verify("op", "Secret", "10.0.0.1"));
    EXPECT_FALSE(store.Verify("nobody", "secret", "10.0.0.1"));
    EXPECT_FALSE(store.Verify("op", std::string(2000, 'x'), "10.0.0.1"));
}

struct BadLine {
    const char* what;
    std::string line;
};

void PrintTo(const BadLine& bad, std::ostream* out) { *out << bad.what; }

class UsersFileLine : public UsersStoreTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(UsersFileLine, IsSkippedAndReportedWithItsNumberWhileTheOthersCount) {
    Write(std::string(kExistingLine) + "\n" + GetParam().line + "\n");
    service::UsersStore store(File().string());
    const auto problems = store.Load();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 2u);
    EXPECT_EQ(store.Names(), std::vector<std::string>{"op"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsersFileLine,
    ::testing::Values(BadLine{"SixFields", "ab:scrypt:16384:8:1:MDEy"},
                      BadLine{"OtherScheme", "ab:pbkdf2:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"BadName", "a b:scrypt:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"NotAPowerOfTwo", "ab:scrypt:1000:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"TooMuchMemory", "ab:scrypt:16777216:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"NotBase64", "ab:scrypt:16384:8:1:%%%%:MDEy"},
                      BadLine{"NoHash", "ab:scrypt:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(UsersStoreTest, AMissingFileIsNoUsers) {
    service::UsersStore store(File().string());
    EXPECT_TRUE(store.Load().empty());
    EXPECT_TRUE(store.Names().empty());
    EXPECT_FALSE(store.Verify("op", "secret", "10.0.0.1"));
}

TEST_F(UsersStoreTest, AddAndRemoveWriteAPrivateFileTheOthersStillRead) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    std::string problem;
    ASSERT_EQ(store.Add("eng", "pass word", problem), S_OK) << problem;
    struct stat info {};
    ASSERT_EQ(::stat(File().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    struct stat directory {};
    ASSERT_EQ(::stat(scratch_.Directory().c_str(), &directory), 0);
    EXPECT_EQ(info.st_uid, directory.st_uid);
    service::UsersStore again(File().string());
    again.Load();
    EXPECT_TRUE(again.Verify("eng", "pass word", "a"));
    EXPECT_TRUE(again.Verify("op", "secret", "a"));
    EXPECT_EQ(store.Remove("op", problem), S_OK);
    EXPECT_FALSE(store.Has("op"));
    EXPECT_EQ(store.Remove("op", problem), S_FALSE);
    EXPECT_EQ(store.Add("bad name", "x", problem), E_INVALIDARG);
    EXPECT_EQ(store.Add("ok", "", problem), E_INVALIDARG);
}

TEST_F(UsersStoreTest, AUserRemovedOrAddedInTheFileCountsAtOnce) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    ASSERT_TRUE(store.Has("op"));
    // Another process (quorvel35d user remove) rewrites the file.
    Write("# nobody\n");
    EXPECT_FALSE(store.Has("op"));
    EXPECT_FALSE(store.Verify("op", "secret", "a"));
    Write(std::string(kExistingLine) + "\n");
    EXPECT_TRUE(store.Verify("op", "secret", "a"));
}

TEST_F(UsersStoreTest, RepeatedFailuresFromOneAddressAreSlowedAndASuccessForgetsThem) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    const std::string guesser = "192.0.2.7";
    for (int k = 0; k < service::UsersStore::kFreeFailures; ++k) {
        EXPECT_EQ(store.PenaltyFor(guesser), 0u);
        // An unknown name and a wrong password count alike.
        EXPECT_FALSE(store.Verify(k % 2 == 0 ? "op" : "nobody", "guess", guesser));
    }
    const std::uint32_t first = store.PenaltyFor(guesser);
    EXPECT_EQ(first, service::UsersStore::kFirstPenaltyMs);
    EXPECT_FALSE(store.Verify("nobody", "guess", guesser));
    EXPECT_EQ(store.PenaltyFor(guesser), 2 * first);
    for (int k = 0; k < 10; ++k) store.Verify("nobody", "guess", guesser);
    EXPECT_EQ(store.PenaltyFor(guesser), service::UsersStore::kMostPenaltyMs);
    // Another address is not slowed by the guesser.
    EXPECT_EQ(store.PenaltyFor("192.0.2.8"), 0u);
    EXPECT_TRUE(store.Verify("op", "secret", guesser));
    EXPECT_EQ(store.PenaltyFor(guesser), 0u);
}

TEST_F(UsersStoreTest, AsynchronousLoginsAnswerOnTheLoginThread) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    std::promise<bool> right;
    std::promise<bool> wrong;
    store.VerifyAsync("op", "secret", "a", [&](bool valid) { right.set_value(valid); });
    store.VerifyAsync("op", "nope", "a", [&](bool valid) { wrong.set_value(valid); });
    EXPECT_TRUE(right.get_future().get());
    EXPECT_FALSE(wrong.get_future().get());
}

}  // namespace
}  // namespace service_test
