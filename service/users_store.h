// The service's users: who may write and acknowledge. Every front end asks here, so a user
// added, changed or removed counts for all of them at once.
//
// The file: one line per user, "name:scrypt:N:r:p:salt:hash" (salt and hash in standard
// base64), comments from "#"; the format `quorvel35d user add` has always written. No password
// is built in and none is stored: a login derives the hash with the stored salt and parameters
// and compares in constant time. A missing file is no users. A line that does not read is
// skipped and reported with its line number; the rest still count.
//
// Failed logins, one rule for every front end (the same address slowed over OPC UA is slowed
// on the web page too): the answer takes the same time whether the user exists or not (a login
// of an unknown name derives a hash all the same, with the default parameters), and a failure
// is answered no sooner than kMinimumFailureAnswerMs after its check began. After
// kFreeFailures failures from one address within kFailureMemoryMs, each further attempt from
// that address waits twice as long as the one before, from kFirstPenaltyMs up to
// kMostPenaltyMs, before it is checked. A success from the address forgets its failures. The
// attempts of one address are taken one after the other, so that a flood cannot run its
// guesses side by side; the waits hold no thread, so a slowed address never delays another
// one's logins. At most kMostWaitingPerAddress attempts of one address and kMostWaitingLogins
// in all wait; more are refused at once as busy. At most kMostRememberedAddresses addresses are
// remembered; the one with the oldest failure goes first. An IPv4 address written as an IPv6
// one ("::ffff:192.0.2.7") is the same address.
//
// The file is read again when its time or size changed since it was read, and also while it
// was read within a second of its last change (a second change within the file system's
// timestamp granularity shows neither): a user removed with `quorvel35d user remove` is
// refused at its next write.
//
// Threads: every operation may be called from any thread; Verify blocks for the penalty, the
// derivation and the answer's pause (use VerifyAsync from a thread that must not wait). Pauses
// go through the platform's time seam.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/winerror.h"

namespace service {

struct UserProblem {
    std::size_t line = 0;  // 0: the file as a whole
    std::string text;
    bool operator==(const UserProblem&) const = default;
};

// What a login attempt came to, for the front end's answer and its log.
struct LoginOutcome {
    bool valid = false;
    bool busy = false;             // refused unchecked: too many attempts were waiting
    std::uint32_t waitedMs = 0;    // the penalty the attempt waited before its check
    int failuresInARow = 0;        // the address's failures, this one included; 0 after a success
};

class UsersStore {
public:
    static constexpr std::size_t kMaxPasswordBytes = 1024;
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;  // read no further; not rewritten
    static constexpr int kFreeFailures = 3;
    static constexpr std::uint32_t kFirstPenaltyMs = 250;
    static constexpr std::uint32_t kMostPenaltyMs = 8000;
    static constexpr std::uint32_t kFailureMemoryMs = 15 * 60 * 1000;
    static constexpr std::size_t kMostRememberedAddresses = 4096;
    static constexpr std::size_t kMostWaitingLogins = 64;
    static constexpr std::size_t kMostWaitingPerAddress = 16;
    static constexpr std::uint32_t kMinimumFailureAnswerMs = 250;

    explicit UsersStore(std::string file);
    ~UsersStore();
    UsersStore(const UsersStore&) = delete;
    UsersStore& operator=(const UsersStore&) = delete;

    const std::string& File() const { return file_; }
    // Reads the file again; what it reports (skipped lines) comes back. Verify and Has read it
    // again by themselves when its time or size changed since, so that a user added or removed
    // with `quorvel35d user` counts at once, without a restart.
    std::vector<UserProblem> Load();
    // Reads the file again when it may have changed since; true when what it holds changed.
    bool Refresh();
    // Counts the loads that changed what the file holds (the first load included), so that a
    // front end can tell the operator when it was read again, and what the last one reported.
    std::uint64_t Generation() const;
    std::vector<UserProblem> Problems() const;
    // The users, sorted by name.
    std::vector<std::string> Names() const;
    bool Has(const std::string& name);

    // True when the password is the user's. Blocks for the address's turn, its penalty, the
    // derivation and a failure's pause; never call it from a `done` of VerifyAsync.
    bool Verify(const std::string& name, const std::string& password, const std::string& address);
    // The same on the store's login thread; `done` runs there, without a lock of the store. With
    // too many logins waiting (see above), `done` runs at once on the caller's thread with
    // `busy` set (a flood is refused, not queued without end); after the store has begun to
    // end, `done` gets a plain refusal.
    void VerifyAsync(std::string name, std::string password, std::string address,
                     std::function<void(const LoginOutcome&)> done);
    void VerifyAsync(std::string name, std::string password, std::string address, std::function<void(bool)> done);
    // The penalty the next attempt from `address` would wait now, in milliseconds.
    std::uint32_t PenaltyFor(const std::string& address) const;

    // Adds or replaces a user; the file is written whole (mode 0600, the directory's owner).
    // E_INVALIDARG with `problem` for a bad name or password.
    HRESULT Add(const std::string& name, const std::string& password, std::string& problem);
    // A new password for a user the file holds; S_FALSE, with the file untouched, when it holds
    // no such user (checked against the file as it is written, not as it was last read).
    HRESULT ChangePassword(const std::string& name, const std::string& password, std::string& problem);
    // S_FALSE when there was no such user.
    HRESULT Remove(const std::string& name, std::string& problem);

    static bool ValidName(const std::string& name);
    // The key an address's failures are kept under.
    static std::string AddressKey(const std::string& address);

private:
    struct User {
        std::uint64_t N = 0;
        std::uint32_t r = 0;
        std::uint32_t p = 0;
        std::vector<unsigned char> salt;
        std::vector<unsigned char> hash;
    };
    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point last;
    };
    using Clock = std::chrono::steady_clock;
    // A login in its lane: it waits for its penalty, is checked, then waits for its answer.
    struct Login {
        std::string name, password;
        std::function<void(const LoginOutcome&)> done;
        bool checked = false;
        Clock::time_point due{};
        LoginOutcome outcome;
    };
    // The attempts of one address, the first one the one under way.
    struct Lane {
        std::deque<Login> logins;
    };

    struct Stamp {
        bool exists = false;
        std::filesystem::file_time_type time{};
        std::uintmax_t size = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp StampNow() const;
    HRESULT WriteUser(const std::string& name, const std::string& password, bool mustExist, std::string& problem);
    // `change` edits the file's lines; false leaves the file as it is (S_FALSE).
    HRESULT WriteWith(const std::function<bool(std::vector<std::string>&)>& change, std::string& problem);
    // Derives and compares; no wait of any kind.
    bool Check(const std::string& name, const std::string& password);
    // The address's failures in a row after this outcome.
    int RecordOutcome(const std::string& address, bool valid);
    void StartLane(const std::string& address, Lane& lane, Clock::time_point now);
    void LoginLoop();

    const std::string file_;
    std::mutex loadLock_;
    mutable std::mutex lock_;
    std::map<std::string, User> users_;
    std::map<std::string, Failures> failures_;
    User decoy_;  // derived against for a name that does not exist
    Stamp loaded_;
    bool loadedRecently_ = false;  // read within a second of its change: read again next time
    std::uint64_t generation_ = 0;
    std::vector<unsigned char> contentDigest_;
    std::vector<UserProblem> problems_;

    std::mutex loginLock_;
    std::condition_variable loginWake_;
    std::map<std::string, Lane> lanes_;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    std::thread loginThread_;
};

}  // namespace service
