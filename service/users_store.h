// The service's users: who may write and acknowledge. Every front end asks here, so a user
// added, changed or removed counts for all of them at once.
//
// The file: one line per user, "name:scrypt:N:r:p:salt:hash" (salt and hash in standard
// base64), comments from "#"; the format `quorvel35d user add` has always written. No password
// is built in and none is stored: a login derives the hash with the stored salt and parameters
// and compares in constant time. A missing file is no users. A line that does not read is
// skipped and reported with its line number; the rest still count.
//
// Failed logins: the answer takes the same time whether the user exists or not (a login of an
// unknown name derives a hash all the same, with the default parameters); after
// kFreeFailures failures from one address within kFailureMemoryMs, each further answer to that
// address waits twice as long as the one before, from kFirstPenaltyMs up to kMostPenaltyMs.
// A success from the address forgets its failures. At most kMostRememberedAddresses addresses
// are remembered; the one with the oldest failure goes first.
//
// Threads: every operation may be called from any thread; Verify blocks for the derivation and
// the penalty (use VerifyAsync from a thread that must not wait).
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
};

class UsersStore {
public:
    static constexpr std::size_t kMaxPasswordBytes = 1024;
    static constexpr int kFreeFailures = 3;
    static constexpr std::uint32_t kFirstPenaltyMs = 250;
    static constexpr std::uint32_t kMostPenaltyMs = 8000;
    static constexpr std::uint32_t kFailureMemoryMs = 15 * 60 * 1000;
    static constexpr std::size_t kMostRememberedAddresses = 4096;
    static constexpr std::size_t kMostWaitingLogins = 64;

    explicit UsersStore(std::string file);
    ~UsersStore();
    UsersStore(const UsersStore&) = delete;
    UsersStore& operator=(const UsersStore&) = delete;

    const std::string& File() const { return file_; }
    // Reads the file again; what it reports (skipped lines) comes back. Verify and Has read it
    // again by themselves when its time or size changed since, so that a user added or removed
    // with `quorvel35d user` counts at once, without a restart.
    std::vector<UserProblem> Load();
    std::vector<std::string> Names() const;
    bool Has(const std::string& name);

    // True when the password is the user's. Blocks for the derivation and, for an address with
    // too many failures, the penalty.
    bool Verify(const std::string& name, const std::string& password, const std::string& address);
    // The same on the store's login thread; `done` runs there, without a lock of the store. With
    // more than kMostWaitingLogins logins waiting, `done(false)` runs at once on the caller's
    // thread (a flood is refused, not queued without end).
    void VerifyAsync(std::string name, std::string password, std::string address, std::function<void(bool)> done);
    // The penalty the next answer to `address` would wait now, in milliseconds.
    std::uint32_t PenaltyFor(const std::string& address) const;

    // Adds or replaces a user; the file is written whole (mode 0600, the directory's owner).
    // E_INVALIDARG with `problem` for a bad name or password.
    HRESULT Add(const std::string& name, const std::string& password, std::string& problem);
    // S_FALSE when there was no such user.
    HRESULT Remove(const std::string& name, std::string& problem);

    static bool ValidName(const std::string& name);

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
    struct Login {
        std::string name, password, address;
        std::function<void(bool)> done;
    };

    // Reads the file again when it changed since the last load.
    void ReloadIfChanged();
    HRESULT WriteWith(const std::function<void(std::vector<std::string>&)>& change, std::string& problem);
    void RecordOutcome(const std::string& address, bool valid);
    void LoginLoop();

    const std::string file_;
    mutable std::mutex lock_;
    std::map<std::string, User> users_;
    std::map<std::string, Failures> failures_;
    User decoy_;  // derived against for a name that does not exist
    std::filesystem::file_time_type loadedTime_{};
    std::uintmax_t loadedSize_ = 0;
    bool loadedExists_ = false;

    std::mutex loginLock_;
    std::condition_variable loginWake_;
    std::deque<Login> logins_;
    bool stopping_ = false;
    std::thread loginThread_;
};

}  // namespace service
