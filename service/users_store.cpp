#include "service/users_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/private_file.h"
#include "platform/win32/time.h"

namespace service {

namespace {

constexpr std::uint64_t kDefaultN = 16384;
constexpr std::uint32_t kDefaultR = 8;
constexpr std::uint32_t kDefaultP = 1;
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSaltLength = 16;
// The derivation's memory bound: the parameters come from a file, and a line asking for more
// than this is refused rather than taking the service's memory.
constexpr std::uint64_t kMaxScryptMemory = 64ull * 1024 * 1024;
// A users file larger than this is no users file.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool Decode64(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024) return false;
    bytes.assign(text.size() / 4 * 3, 0);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return false;
    // The block decoder counts the padding as zero bytes.
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return true;
}

std::string Encode64(const std::vector<unsigned char>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

bool ParseNumber(const std::string& text, std::uint64_t most, std::uint64_t& value) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return value >= 1 && value <= most;
}

bool Derive(const std::string& password, const std::vector<unsigned char>& salt, std::uint64_t N, std::uint64_t r,
            std::uint64_t p, std::size_t length, std::vector<unsigned char>& key) {
    key.assign(length, 0);
    return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), N, r, p, kMaxScryptMemory,
                          key.data(), key.size()) == 1;
}

}  // namespace

UsersStore::UsersStore(std::string file) : file_(std::move(file)) {
    decoy_.N = kDefaultN;
    decoy_.r = kDefaultR;
    decoy_.p = kDefaultP;
    decoy_.salt.assign(kSaltLength, 0);
    RAND_bytes(decoy_.salt.data(), static_cast<int>(decoy_.salt.size()));
    decoy_.hash.assign(kKeyLength, 0);
    loginThread_ = std::thread([this] { LoginLoop(); });
}

UsersStore::~UsersStore() {
    std::deque<Login> left;
    {
        std::lock_guard guard(loginLock_);
        stopping_ = true;
        left.swap(logins_);
    }
    loginWake_.notify_all();
    loginThread_.join();
    for (Login& login : left)
        if (login.done) login.done(false);
}

bool UsersStore::ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '@' || c == '-';
    });
}

void UsersStore::ReloadIfChanged() {
    std::error_code error;
    const bool exists = std::filesystem::exists(file_, error);
    const auto time = exists ? std::filesystem::last_write_time(file_, error) : std::filesystem::file_time_type{};
    const auto size = exists ? std::filesystem::file_size(file_, error) : 0;
    {
        std::lock_guard guard(lock_);
        if (exists == loadedExists_ && time == loadedTime_ && size == loadedSize_) return;
    }
    Load();
}

std::vector<UserProblem> UsersStore::Load() {
    std::vector<UserProblem> problems;
    std::error_code error;
    const bool exists = std::filesystem::exists(file_, error);
    const auto time = exists ? std::filesystem::last_write_time(file_, error) : std::filesystem::file_time_type{};
    const auto size = exists ? std::filesystem::file_size(file_, error) : 0;
    std::map<std::string, User> users;
    std::ifstream input(file_, std::ios::binary);
    std::error_code ignored;
    if (!input) {
        // A missing file is no users; one that exists but does not open is told.
        if (std::filesystem::exists(file_, ignored)) problems.push_back({0, "cannot read the users file " + file_});
    } else {
        std::string line;
        std::size_t number = 0;
        std::size_t bytes = 0;
        while (std::getline(input, line)) {
            ++number;
            bytes += line.size() + 1;
            if (bytes > kMaxFileBytes) {
                problems.push_back({number, "the file is larger than 4 MiB: the rest is not read"});
                break;
            }
            const std::string text = Trim(line);
            if (text.empty() || text[0] == '#') continue;
            const std::vector<std::string> fields = Split(text, ':');
            User user;
            std::uint64_t N = 0, r = 0, p = 0;
            const bool good = fields.size() == 7 && ValidName(fields[0]) && fields[1] == "scrypt" &&
                              ParseNumber(fields[2], 1u << 24, N) && (N & (N - 1)) == 0 && N > 1 &&
                              ParseNumber(fields[3], 64, r) && ParseNumber(fields[4], 16, p) &&
                              128 * N * r <= kMaxScryptMemory && Decode64(fields[5], user.salt) &&
                              Decode64(fields[6], user.hash) && !user.hash.empty() && user.hash.size() <= 64;
            if (!good) {
                problems.push_back({number, "not \"name:scrypt:N:r:p:salt:hash\", skipped"});
                continue;
            }
            user.N = N;
            user.r = static_cast<std::uint32_t>(r);
            user.p = static_cast<std::uint32_t>(p);
            users[fields[0]] = std::move(user);
        }
    }
    std::lock_guard guard(lock_);
    users_ = std::move(users);
    loadedExists_ = exists;
    loadedTime_ = time;
    loadedSize_ = size;
    return problems;
}

std::vector<std::string> UsersStore::Names() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& [name, user] : users_) names.push_back(name);
    return names;
}

bool UsersStore::Has(const std::string& name) {
    ReloadIfChanged();
    std::lock_guard guard(lock_);
    return users_.count(name) != 0;
}

std::uint32_t UsersStore::PenaltyFor(const std::string& address) const {
    std::lock_guard guard(lock_);
    const auto found = failures_.find(address);
    if (found == failures_.end()) return 0;
    const auto age = std::chrono::steady_clock::now() - found->second.last;
    if (age > std::chrono::milliseconds(kFailureMemoryMs) || found->second.count < kFreeFailures) return 0;
    const int doublings = std::min(found->second.count - kFreeFailures, 16);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(kFirstPenaltyMs) << doublings, kMostPenaltyMs);
}

bool UsersStore::Verify(const std::string& name, const std::string& password, const std::string& address) {
    ReloadIfChanged();
    const std::uint32_t penalty = PenaltyFor(address);
    User user;
    bool known = false;
    {
        std::lock_guard guard(lock_);
        const auto found = users_.find(name);
        known = found != users_.end();
        user = known ? found->second : decoy_;
    }
    // The same work whether the name exists or not, and whatever the password's length is up to
    // the bound: the answer's time tells nothing.
    const bool sizeOk = password.size() <= kMaxPasswordBytes;
    std::vector<unsigned char> key;
    const bool derived = Derive(sizeOk ? password : std::string(), user.salt, user.N, user.r, user.p,
                                user.hash.empty() ? kKeyLength : user.hash.size(), key);
    const bool match = derived && key.size() == user.hash.size() &&
                       CRYPTO_memcmp(key.data(), user.hash.data(), key.size()) == 0;
    const bool valid = known && sizeOk && match;
    if (penalty > 0) Sleep(penalty);
    RecordOutcome(address, valid);
    return valid;
}

void UsersStore::RecordOutcome(const std::string& address, bool valid) {
    std::lock_guard guard(lock_);
    if (valid) {
        failures_.erase(address);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    auto found = failures_.find(address);
    if (found == failures_.end()) {
        if (failures_.size() >= kMostRememberedAddresses) {
            auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                           [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            failures_.erase(oldest);
        }
        found = failures_.emplace(address, Failures{}).first;
    } else if (now - found->second.last > std::chrono::milliseconds(kFailureMemoryMs)) {
        found->second.count = 0;
    }
    ++found->second.count;
    found->second.last = now;
}

void UsersStore::VerifyAsync(std::string name, std::string password, std::string address,
                             std::function<void(bool)> done) {
    {
        std::lock_guard guard(loginLock_);
        if (!stopping_ && logins_.size() < kMostWaitingLogins) {
            logins_.push_back(Login{std::move(name), std::move(password), std::move(address), std::move(done)});
            loginWake_.notify_one();
            return;
        }
    }
    if (done) done(false);
}

void UsersStore::LoginLoop() {
    std::unique_lock guard(loginLock_);
    for (;;) {
        loginWake_.wait(guard, [this] { return stopping_ || !logins_.empty(); });
        if (stopping_) return;
        Login login = std::move(logins_.front());
        logins_.pop_front();
        guard.unlock();
        const bool valid = Verify(login.name, login.password, login.address);
        OPENSSL_cleanse(login.password.data(), login.password.size());
        if (login.done) login.done(valid);
        guard.lock();
    }
}

HRESULT UsersStore::WriteWith(const std::function<void(std::vector<std::string>&)>& change, std::string& problem) {
    std::vector<std::string> lines;
    {
        std::ifstream input(file_, std::ios::binary);
        std::string line;
        while (input && std::getline(input, line))
            if (!Trim(line).empty()) lines.push_back(Trim(line));
    }
    change(lines);
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    const HRESULT hr = WritePrivateFile(file_, content, problem);
    if (SUCCEEDED(hr)) Load();
    return hr;
}

HRESULT UsersStore::Add(const std::string& name, const std::string& password, std::string& problem) {
    if (!ValidName(name)) {
        problem = "a user name is 1 to 64 of A-Z a-z 0-9 _ . @ -, not \"" + name + "\"";
        return E_INVALIDARG;
    }
    if (password.empty()) {
        problem = "an empty password is refused";
        return E_INVALIDARG;
    }
    if (password.size() > kMaxPasswordBytes) {
        problem = "the password is too long";
        return E_INVALIDARG;
    }
    std::vector<unsigned char> salt(kSaltLength);
    std::vector<unsigned char> hash;
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        !Derive(password, salt, kDefaultN, kDefaultR, kDefaultP, kKeyLength, hash)) {
        problem = "the password could not be hashed";
        return E_FAIL;
    }
    const std::string entry = name + ":scrypt:" + std::to_string(kDefaultN) + ":" + std::to_string(kDefaultR) + ":" +
                              std::to_string(kDefaultP) + ":" + Encode64(salt) + ":" + Encode64(hash);
    return WriteWith(
        [&](std::vector<std::string>& lines) {
            std::erase_if(lines, [&](const std::string& line) { return Split(line, ':')[0] == name; });
            lines.push_back(entry);
        },
        problem);
}

HRESULT UsersStore::Remove(const std::string& name, std::string& problem) {
    bool found = false;
    const HRESULT hr = WriteWith(
        [&](std::vector<std::string>& lines) {
            found = std::erase_if(lines, [&](const std::string& line) { return Split(line, ':')[0] == name; }) > 0;
        },
        problem);
    if (FAILED(hr)) return hr;
    return found ? S_OK : S_FALSE;
}

}  // namespace service
