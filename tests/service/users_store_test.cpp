// The users file as `quorvel35d user add` has always written it, its checks, and the rule for
// failed logins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <memory>

#include "platform/win32/time.h"
#include "service/users_store.h"
#include "tests/support/settings_registry.h"

namespace service_test {
namespace {

// Made with the endpoint's own code (Node's crypto.scrypt, N 16384, r 8, p 1): password "secret".
constexpr const char* kExistingLine =
    "op:scrypt:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:41uBuEIHgVau41v1q9BTZzisnSi/olB0DbA83e36fiY=";

// The users file does not exist until a test writes it, so a test can also start from a missing
// file or put something else in its place.
class UsersStoreTest : public ::testing::Test {
protected:
    std::filesystem::path File() const { return scratch_.Directory() / "users"; }
    // Replaces the whole content. The temporary stream is destroyed at the end of the statement,
    // so the text is in the file before the next line of a test runs.
    void Write(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }

    ScratchRegistry scratch_;
    // Only the pauses shrink. PenaltyFor and waitedMs still give the full figures, which is why
    // the tests compare them with the unscaled constants.
    ScopedTimeSeam seam_{1000};  // the penalties, a thousandth
};

// The comment line and the empty line at the end must not be reported as problems. An overlong
// password is an ordinary refusal, like a wrong one or an unknown name.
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
    // Also the suffix of the test's name, so it may hold only letters and digits and must differ
    // from case to case.
    const char* what;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadLine. Without it a failure would print the bytes of the struct.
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

// A good line has seven fields. The costs are bounded as well: scrypt needs about 128 * N * r
// bytes, so with r 8 an N of 16384 takes 16 MiB and 16777216 would take 16 GiB. A p of 16 means
// sixteen times the work of p 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsersFileLine,
    ::testing::Values(BadLine{"SixFields", "ab:scrypt:16384:8:1:MDEy"},
                      BadLine{"OtherScheme", "ab:pbkdf2:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"BadName", "a b:scrypt:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"NotAPowerOfTwo", "ab:scrypt:1000:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"TooMuchMemory", "ab:scrypt:16777216:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"TooMuchWork", "ab:scrypt:16384:8:16:MDEyMzQ1Njc4OWFiY2RlZg==:MDEy"},
                      BadLine{"NotBase64", "ab:scrypt:16384:8:1:%%%%:MDEy"},
                      BadLine{"NoHash", "ab:scrypt:16384:8:1:MDEyMzQ1Njc4OWFiY2RlZg==:"}),
    [](const auto& info) { return std::string(info.param.what); });

// No file is a normal state and gives no problem, unlike something unreadable in its place, which
// is reported.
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
    // The mask leaves the permission bits, as st_mode also holds the kind of file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    struct stat directory {};
    ASSERT_EQ(::stat(scratch_.Directory().c_str(), &directory), 0);
    EXPECT_EQ(info.st_uid, directory.st_uid);
    // A second store knows only what is on disk, so it shows that Add wrote a line that can be
    // read back and kept the one already there.
    service::UsersStore again(File().string());
    again.Load();
    EXPECT_TRUE(again.Verify("eng", "pass word", "a"));
    EXPECT_TRUE(again.Verify("op", "secret", "a"));
    EXPECT_EQ(store.Remove("op", problem), S_OK);
    EXPECT_FALSE(store.Has("op"));
    // S_FALSE is a success code too, so the exact value is compared: it alone tells "no such user"
    // from "removed".
    EXPECT_EQ(store.Remove("op", problem), S_FALSE);
    EXPECT_EQ(store.Add("bad name", "x", problem), E_INVALIDARG);
    EXPECT_EQ(store.Add("ok", "", problem), E_INVALIDARG);
}

// There is no Load after either rewrite. Has and Verify must notice the changed file by
// themselves.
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
        // Asked before each failure, so it sees 0 up to kFreeFailures - 1 failures, all still
        // free. The last failure of the loop is the one that brings the first penalty.
        EXPECT_EQ(store.PenaltyFor(guesser), 0u);
        // An unknown name and a wrong password count alike.
        EXPECT_FALSE(store.Verify(k % 2 == 0 ? "op" : "nobody", "guess", guesser));
    }
    const std::uint32_t first = store.PenaltyFor(guesser);
    EXPECT_EQ(first, service::UsersStore::kFirstPenaltyMs);
    EXPECT_FALSE(store.Verify("nobody", "guess", guesser));
    EXPECT_EQ(store.PenaltyFor(guesser), 2 * first);
    // The penalty stands at twice the first one here. Ten more doublings would make it 2048 times
    // the first, so reaching exactly kMostPenaltyMs shows the cap.
    for (int k = 0; k < 10; ++k) store.Verify("nobody", "guess", guesser);
    EXPECT_EQ(store.PenaltyFor(guesser), service::UsersStore::kMostPenaltyMs);
    // Another address is not slowed by the guesser.
    EXPECT_EQ(store.PenaltyFor("192.0.2.8"), 0u);
    // The success comes from the slowed address itself, since only its own login clears its count.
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
    // The callbacks hold references to the promises, so both answers must be taken before the
    // test's locals go away.
    EXPECT_TRUE(right.get_future().get());
    EXPECT_FALSE(wrong.get_future().get());
}

// Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
// here. That Load returns at all is therefore part of the check.
TEST_F(UsersStoreTest, APipeInThePlaceOfTheFileIsNoUsersAndNoWait) {
    ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
    service::UsersStore store(File().string());
    const auto problems = store.Load();
    ASSERT_EQ(problems.size(), 1u);
    // Lines count from 1, so 0 stands for the file as a whole.
    EXPECT_EQ(problems[0].line, 0u);
    EXPECT_FALSE(store.Has("op"));
    std::string problem;
    EXPECT_EQ(store.Add("op", "secret", problem), E_FAIL);
    EXPECT_NE(problem.find("not a plain file"), std::string::npos) << problem;
}

TEST_F(UsersStoreTest, AChangedPasswordNeedsAUserTheFileHolds) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    std::string problem;
    // The name must not be added on the way, which the unchanged list of names confirms.
    EXPECT_EQ(store.ChangePassword("nobody", "new words", problem), S_FALSE);
    EXPECT_EQ(store.Names(), std::vector<std::string>{"op"});
    ASSERT_EQ(store.ChangePassword("op", "new words", problem), S_OK) << problem;
    // The same store must drop the old password and take the new one without another Load.
    EXPECT_FALSE(store.Verify("op", "secret", "a"));
    EXPECT_TRUE(store.Verify("op", "new words", "a"));
    EXPECT_EQ(store.ChangePassword("op", "", problem), E_INVALIDARG);
}

// Size and modification time cannot be relied on to tell these two writes apart. Generation has to
// follow the content: reading the same text again leaves it alone.
TEST_F(UsersStoreTest, ARewriteOfTheSameSizeRightAfterAReadIsNoticed) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    ASSERT_TRUE(store.Has("op"));
    const std::uint64_t first = store.Generation();
    EXPECT_FALSE(store.Refresh()) << "read again, but nothing changed";
    EXPECT_EQ(store.Generation(), first);
    // Same size, and within the file system's timestamp granularity of the first write.
    std::string renamed = kExistingLine;
    // Turns "op" into "oq" and keeps the length of the line.
    renamed[1] = 'q';
    Write(renamed + "\n");
    EXPECT_FALSE(store.Has("op"));
    EXPECT_TRUE(store.Has("oq"));
    // One step for one change, although two lookups came after the rewrite.
    EXPECT_EQ(store.Generation(), first + 1);
}

struct SameAddress {
    std::string written;
    std::string key;
};

void PrintTo(const SameAddress& same, std::ostream* out) { *out << same.written; }

class AddressKey : public ::testing::TestWithParam<SameAddress> {};

TEST_P(AddressKey, NamesTheAddressOnce) { EXPECT_EQ(service::UsersStore::AddressKey(GetParam().written), GetParam().key); }

// An IPv4 address in its mapped, dotted form counts as the plain one, whatever the case of the
// prefix. The hexadecimal spelling keeps a key of its own. A key is cut at 64 characters, so a
// long text cannot make it grow.
INSTANTIATE_TEST_SUITE_P(Cases, AddressKey,
                         ::testing::Values(SameAddress{"192.0.2.7", "192.0.2.7"},
                                           SameAddress{"::ffff:192.0.2.7", "192.0.2.7"},
                                           SameAddress{"::FFFF:192.0.2.7", "192.0.2.7"},
                                           SameAddress{"::ffff:c000:207", "::ffff:c000:207"},
                                           SameAddress{"fe80::1", "fe80::1"}, SameAddress{"", ""},
                                           SameAddress{std::string(300, '1'), std::string(64, '1')}));

// Failures from `address` until its next attempt waits `penalty` (the fixture's seam makes them
// quick).
void Slow(service::UsersStore& store, const std::string& address, std::uint32_t penalty) {
    while (store.PenaltyFor(address) < penalty) ASSERT_FALSE(store.Verify("nobody", "guess", address));
}

// Turns the asynchronous login into a call that waits. The callback refers to a local promise,
// which is sound only because get() does not return before the answer is there. The wait includes
// the address's penalty.
service::LoginOutcome Outcome(service::UsersStore& store, const std::string& name, const std::string& password,
                              const std::string& address) {
    std::promise<service::LoginOutcome> answer;
    store.VerifyAsync(name, password, address, [&](const service::LoginOutcome& outcome) { answer.set_value(outcome); });
    return answer.get_future().get();
}

TEST_F(UsersStoreTest, AnOutcomeTellsTheWaitAndTheFailuresInARowOfItsAddress) {
    Write(std::string(kExistingLine) + "\n");
    service::UsersStore store(File().string());
    store.Load();
    for (int k = 1; k <= service::UsersStore::kFreeFailures; ++k) {
        const service::LoginOutcome outcome = Outcome(store, "op", "guess", "192.0.2.7");
        // The count includes the attempt being answered, hence the loop from 1.
        EXPECT_EQ(outcome.failuresInARow, k);
        EXPECT_EQ(outcome.waitedMs, 0u);
    }
    // The same address, written as an IPv6 one (a front end listening on both).
    const service::LoginOutcome slowed = Outcome(store, "nobody", "guess", "::ffff:192.0.2.7");
    EXPECT_FALSE(slowed.valid);
    EXPECT_FALSE(slowed.busy);
    // The wait is the one earned by the failures before this attempt. The attempt's own failure
    // doubles it for the next.
    EXPECT_EQ(slowed.waitedMs, service::UsersStore::kFirstPenaltyMs);
    EXPECT_EQ(slowed.failuresInARow, service::UsersStore::kFreeFailures + 1);
    const service::LoginOutcome right = Outcome(store, "op", "secret", "192.0.2.7");
    EXPECT_TRUE(right.valid);
    // A right password does not skip the wait already earned; it only clears the count afterwards.
    EXPECT_EQ(right.waitedMs, 2 * service::UsersStore::kFirstPenaltyMs);
    EXPECT_EQ(right.failuresInARow, 0);
}

TEST_F(UsersStoreTest, ASlowedAddressHoldsUpNoOtherAddressesLogin) {
    Write(std::string(kExistingLine) + "\n");
    // Held by pointer so that the test can end the store while a login is still waiting.
    auto store = std::make_unique<service::UsersStore>(File().string());
    store->Load();
    // Must come before the divisor is set to 1, or each of these failures would wait its real
    // time.
    Slow(*store, "192.0.2.7", service::UsersStore::kMostPenaltyMs);
    TimeSeam::SetPauseDivisor(1);  // the guesser's next attempt waits its real 8 s
    std::promise<service::LoginOutcome> guess;
    store->VerifyAsync("op", "guess", "192.0.2.7", [&](const service::LoginOutcome& outcome) { guess.set_value(outcome); });
    // Verify returns only with its answer, so the check after it shows that this login did not
    // queue behind the waiting one.
    EXPECT_TRUE(store->Verify("op", "secret", "192.0.2.8"));
    auto guessed = guess.get_future();
    EXPECT_EQ(guessed.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting its penalty";
    // Ending the store answers what still waits: refused, not busy.
    store.reset();
    const service::LoginOutcome ended = guessed.get();
    EXPECT_FALSE(ended.valid);
    EXPECT_FALSE(ended.busy);
}

TEST_F(UsersStoreTest, AttemptsBeyondTheBoundsWaitNotButAreRefusedAsBusy) {
    Write(std::string(kExistingLine) + "\n");
    auto store = std::make_unique<service::UsersStore>(File().string());
    store->Load();
    constexpr std::size_t kLanes = service::UsersStore::kMostWaitingLogins / service::UsersStore::kMostWaitingPerAddress;
    // With a single lane the bound per address and the bound of all logins would be met by the
    // same attempt and could not be told apart.
    static_assert(kLanes >= 2);
    const auto address = [](std::size_t lane) { return "192.0.2." + std::to_string(10 + lane); };
    // Every lane's first attempt waits a real second, so that nothing is answered meanwhile.
    for (std::size_t lane = 0; lane < kLanes; ++lane) Slow(*store, address(lane), 4 * service::UsersStore::kFirstPenaltyMs);
    TimeSeam::SetPauseDivisor(1);
    // Atomic, as the answers may come on another thread than the test's.
    std::atomic<int> busy{0};
    std::atomic<int> refused{0};
    const auto attempt = [&](const std::string& from) {
        store->VerifyAsync("op", "secret", from, [&](const service::LoginOutcome& outcome) {
            // Counts whatever is not busy, valid or not. Here these are the logins still waiting
            // when the store ends.
            ++(outcome.busy ? busy : refused);
        });
    };
    for (std::size_t k = 0; k < service::UsersStore::kMostWaitingPerAddress; ++k) attempt(address(0));
    attempt(address(0));
    // Read right after the call, so a busy refusal has to be answered before VerifyAsync returns.
    EXPECT_EQ(busy.load(), 1) << "one address's bound";
    // Fills the other lanes to their bound. The total is then exactly kMostWaitingLogins, provided
    // it is a multiple of kMostWaitingPerAddress; the counts below depend on that.
    for (std::size_t lane = 1; lane < kLanes; ++lane)
        for (std::size_t k = 0; k < service::UsersStore::kMostWaitingPerAddress; ++k) attempt(address(lane));
    EXPECT_EQ(busy.load(), 1);
    // This address has no failures and nothing waiting, so only the bound of all logins can refuse
    // it.
    attempt("198.51.100.1");
    EXPECT_EQ(busy.load(), 2) << "the bound of all waiting logins";
    // Ending the store answers every waiting login, so the count of refusals is final only after
    // this.
    store.reset();
    EXPECT_EQ(refused.load(), static_cast<int>(service::UsersStore::kMostWaitingLogins));
    EXPECT_EQ(busy.load(), 2);
}

}  // namespace
}  // namespace service_test
