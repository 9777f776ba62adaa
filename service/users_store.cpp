/*
 * Keeps named users with scrypt-hashed passwords in a text file, checks logins against them and
 * slows down addresses that keep failing. Logins queue in one lane per address; a single thread
 * takes the one due first, derives its key, records the outcome and answers at a second due time.
 * The file is read again when its stamp changes, and an edit rewrites it whole and loads it at
 * once. One lock guards the users and the failure table, another the lanes, a third keeps loads
 * from overlapping; none is held while a completion runs.
 */
#include "service/users_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/win32/private_file.h"
#include "platform/win32/time.h"

namespace service {

namespace {

// New entries are hashed with these; deriving one needs about 128 * 16384 * 8 bytes = 16 MiB. Each
// line carries its own parameters, but the work bound below is computed from these, so lowering
// them can make existing lines be refused.
constexpr std::uint64_t kDefaultN = 16384;
constexpr std::uint32_t kDefaultR = 8;
constexpr std::uint32_t kDefaultP = 1;
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSaltLength = 16;
// The derivation's memory bound: the parameters come from a file, and a line asking for more
// than this is refused rather than taking the service's memory.
constexpr std::uint64_t kMaxScryptMemory = 64ull * 1024 * 1024;
// A login costs N * r * p; a line asking for more than four times our own would let every
// attempt at that name, a guesser's too, hold the login thread for seconds.
constexpr std::uint64_t kMaxScryptWork = 4 * kDefaultN * kDefaultR * kDefaultP;

// Empty fields are kept ("a::b" gives three) and there is always at least one field, which is what
// lets callers take element 0 unchecked.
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

// Takes padded base64 of at most 1024 characters; empty text is refused, so a line without a salt
// or a hash does not load.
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
    // A 16-byte salt is 24 characters ending in "==": the decoder reports 18 bytes, and taking off
    // the two padding bytes leaves 16.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return true;
}

std::string Encode64(const std::vector<unsigned char>& bytes) {
    // The encoder also writes a terminating NUL, hence the extra byte: 16 bytes need 4 * 6 + 1 =
    // 25, and the resize below cuts the text back to 24.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

// Digits only, and at most 12 of them, so stoull can neither throw nor overflow. Zero is refused
// along with values above `most`.
bool ParseNumber(const std::string& text, std::uint64_t most, std::uint64_t& value) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return value >= 1 && value <= most;
}

// SHA-256 of the file's content, by which Load tells a real change from a mere new time stamp.
std::vector<unsigned char> Digest(const std::string& content) {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) length = 0;
    digest.resize(length);
    return digest;
}

// At most `most` bytes of the file, and whether there was more.
bool ReadBounded(std::ifstream& input, std::size_t most, std::string& content) {
    char chunk[65536];
    // Reads until the content exceeds the bound, by up to one chunk; that excess is how a larger
    // file is noticed. A file of exactly `most` bytes counts as whole.
    while (content.size() <= most) {
        input.read(chunk, sizeof chunk);
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // count: gcount decides, not the stream's state.
        if (input.gcount() <= 0) break;
        content.append(chunk, static_cast<std::size_t>(input.gcount()));
    }
    if (content.size() <= most) return false;
    content.resize(most);
    return true;
}

bool Derive(const std::string& password, const std::vector<unsigned char>& salt, std::uint64_t N, std::uint64_t r,
            std::uint64_t p, std::size_t length, std::vector<unsigned char>& key) {
    key.assign(length, 0);
    return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), N, r, p, kMaxScryptMemory,
                          key.data(), key.size()) == 1;
}

}  // namespace

UsersStore::UsersStore(std::string file) : file_(std::move(file)) {
    // The decoy stands in for a name that does not exist, with the parameters and key length of a
    // new entry, so that Check has equal work to do for it.
    decoy_.N = kDefaultN;
    decoy_.r = kDefaultR;
    decoy_.p = kDefaultP;
    decoy_.salt.assign(kSaltLength, 0);
    RAND_bytes(decoy_.salt.data(), static_cast<int>(decoy_.salt.size()));
    decoy_.hash.assign(kKeyLength, 0);
    // Started last, as the thread may use the decoy at once. The file is not read here: generation
    // 0 makes the first Refresh load it.
    loginThread_ = std::thread([this] { LoginLoop(); });
}

UsersStore::~UsersStore() {
    std::map<std::string, Lane> left;
    {
        // Taking the lanes and setting the flag under one lock means each queued login is answered
        // exactly once: by the thread if it was already taken off its lane, else by the loop
        // below. Later calls of VerifyAsync are refused.
        std::lock_guard guard(loginLock_);
        stopping_ = true;
        left.swap(lanes_);
        waiting_ = 0;
    }
    loginWake_.notify_all();
    // Joined before the leftovers are answered, because the thread may still be checking one of
    // them; its completion stays in the lane meanwhile.
    loginThread_.join();
    for (auto& [address, lane] : left) {
        for (Login& login : lane.logins) {
            OPENSSL_cleanse(login.password.data(), login.password.size());
            if (login.done) login.done(LoginOutcome{});
        }
    }
}

// The set leaves out ':', '#', blanks and line breaks, so a name can neither split its line in the
// file nor turn it into a comment. Plain ranges keep the answer independent of the locale.
bool UsersStore::ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '@' || c == '-';
    });
}

std::string UsersStore::AddressKey(const std::string& address) {
    // Longer than any address written out; the bound keeps the table's memory bounded.
    std::string key = address.substr(0, 64);
    static constexpr std::string_view kMapped = "::ffff:";
    if (key.size() > kMapped.size()) {
        std::string prefix = key.substr(0, kMapped.size());
        std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string rest = key.substr(kMapped.size());
        if (prefix == kMapped && rest.find('.') != std::string::npos &&
            rest.find_first_not_of("0123456789.") == std::string::npos)
            key = rest;
    }
    return key;
}

// Uses the overloads that report through an error code, so a file that vanishes between two of the
// calls does not throw. A missing file gives the default stamp.
UsersStore::Stamp UsersStore::StampNow() const {
    Stamp stamp;
    std::error_code error;
    stamp.exists = std::filesystem::exists(file_, error);
    if (!stamp.exists) return stamp;
    stamp.time = std::filesystem::last_write_time(file_, error);
    stamp.size = std::filesystem::file_size(file_, error);
    if (error) stamp.size = 0;
    return stamp;
}

// Tells whether the content or its problems changed since the call began, whichever thread loaded
// them. The lock is let go before Load, which takes it again itself.
bool UsersStore::Refresh() {
    const Stamp now = StampNow();
    std::uint64_t before = 0;
    {
        std::lock_guard guard(lock_);
        if (generation_ != 0 && now == loaded_ && !loadedRecently_) return false;
        before = generation_;
    }
    Load();
    std::lock_guard guard(lock_);
    return generation_ != before;
}

// Parses into locals and puts them in place under the lock at the end, so lookups go on with the
// former users meanwhile. A bad line is skipped and reported while the others still count; a
// missing file leaves no users.
std::vector<UserProblem> UsersStore::Load() {
    // One load at a time: two callers reading the file around a change must not leave the older
    // content in place last.
    std::lock_guard loading(loadLock_);
    // Taken before the content is read: a change during the read then differs from this stamp, and
    // the next Refresh reads the file again.
    const Stamp stamp = StampNow();
    std::vector<UserProblem> problems;
    std::map<std::string, User> users;
    std::string content;
    std::error_code error;
    // Reading a pipe or a device could wait for ever: only a plain file is read.
    const bool plain = !stamp.exists || std::filesystem::is_regular_file(file_, error);
    std::ifstream input;
    if (plain) input.open(file_, std::ios::binary);
    if (!plain) {
        problems.push_back({0, "the users file " + file_ + " is not a plain file: no users"});
    } else if (!input) {
        // A missing file is no users; one that exists but does not open is told.
        if (stamp.exists) problems.push_back({0, "cannot read the users file " + file_});
    } else {
        const bool larger = ReadBounded(input, kMaxFileBytes, content);
        std::size_t number = 0;
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) {
                // A line cut by the bound is not read.
                if (larger) break;
                end = content.size();
            }
            const std::string text = Trim(content.substr(start, end - start));
            start = end + 1;
            // Blank and comment lines count too, so a reported number is the line's place in the
            // file.
            ++number;
            if (text.empty() || text[0] == '#') continue;
            const std::vector<std::string> fields = Split(text, ':');
            User user;
            std::uint64_t N = 0, r = 0, p = 0;
            const bool shaped = fields.size() == 7 && ValidName(fields[0]) && fields[1] == "scrypt";
            // `shaped` comes first because the fields are indexed here. N must be a power of two:
            // 16384 & 16383 is 0, while 16385 & 16384 is not. Memory and work are bounded
            // separately: N 32768, r 8, p 4 needs only 32 MiB, but its work of 1048576 exceeds
            // 524288.
            const bool bounded = shaped && ParseNumber(fields[2], 1u << 24, N) && (N & (N - 1)) == 0 && N > 1 &&
                                 ParseNumber(fields[3], 64, r) && ParseNumber(fields[4], 16, p) &&
                                 128 * N * r <= kMaxScryptMemory && N * r * p <= kMaxScryptWork;
            if (shaped && !bounded) {
                problems.push_back({number, "scrypt parameters " + fields[2].substr(0, 24) + ":" + fields[3].substr(0, 24) +
                                                ":" + fields[4].substr(0, 24) + " out of bounds, skipped"});
                continue;
            }
            // Only a line of the wrong shape is still unbounded here, as the case above took the
            // others. Check derives as many bytes as the stored hash has, hence its limit of 64.
            if (!bounded || !Decode64(fields[5], user.salt) || !Decode64(fields[6], user.hash) || user.hash.empty() ||
                user.hash.size() > 64) {
                problems.push_back({number, "not \"name:scrypt:N:r:p:salt:hash\", skipped"});
                continue;
            }
            user.N = N;
            user.r = static_cast<std::uint32_t>(r);
            user.p = static_cast<std::uint32_t>(p);
            // Where a name appears twice, the later line wins.
            users[fields[0]] = std::move(user);
        }
        if (larger) problems.push_back({number + 1, "the file is larger than 4 MiB: the rest is not read"});
    }
    std::vector<unsigned char> digest = Digest(content);
    // The file system's timestamps are coarse: a second change within the same tick leaves time
    // and size as they were, so a file read so soon after its change is read again next time.
    const auto age = std::filesystem::file_time_type::clock::now() - stamp.time;
    std::lock_guard guard(lock_);
    // The first load always moves the generation off 0, which stands for never loaded. Problems
    // are compared as well, since a missing file and one that does not open both have empty
    // content.
    if (generation_ == 0 || digest != contentDigest_ || problems != problems_) ++generation_;
    users_ = std::move(users);
    loaded_ = stamp;
    // A time stamp in the future counts as recent too, so such a file is read at each refresh
    // until the clock has passed it.
    loadedRecently_ = stamp.exists && age < std::chrono::seconds(1);
    contentDigest_ = std::move(digest);
    problems_ = problems;
    return problems;
}

// Generation, Problems and Names answer from the last load without looking at the file; Has and
// Check refresh first.
std::uint64_t UsersStore::Generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

std::vector<UserProblem> UsersStore::Problems() const {
    std::lock_guard guard(lock_);
    return problems_;
}

std::vector<std::string> UsersStore::Names() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& [name, user] : users_) names.push_back(name);
    return names;
}

bool UsersStore::Has(const std::string& name) {
    Refresh();
    std::lock_guard guard(lock_);
    return users_.count(name) != 0;
}

// The pause in milliseconds before this address's next attempt is checked. It is kFirstPenaltyMs
// once kFreeFailures failures are reached, twice that after one more, four times after two more,
// up to kMostPenaltyMs. Capping the doublings at 16 keeps the shift in range however high the
// count. An expired entry is only ignored here; RecordOutcome resets it.
std::uint32_t UsersStore::PenaltyFor(const std::string& address) const {
    const std::string key = AddressKey(address);
    std::lock_guard guard(lock_);
    const auto found = failures_.find(key);
    if (found == failures_.end()) return 0;
    const auto age = Clock::now() - found->second.last;
    if (age > std::chrono::milliseconds(kFailureMemoryMs) || found->second.count < kFreeFailures) return 0;
    const int doublings = std::min(found->second.count - kFreeFailures, 16);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(kFirstPenaltyMs) << doublings, kMostPenaltyMs);
}

// Works on a copy of the entry, so the slow derivation runs without the lock and a load may
// replace the users meanwhile.
bool UsersStore::Check(const std::string& name, const std::string& password) {
    Refresh();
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
    // A password over the bound is replaced by an empty one, which keeps the work bounded;
    // `sizeOk` still makes the answer false.
    const bool derived = Derive(sizeOk ? password : std::string(), user.salt, user.N, user.r, user.p,
                                user.hash.empty() ? kKeyLength : user.hash.size(), key);
    // Compared in constant time, so the duration does not tell how many leading bytes agree.
    const bool match = derived && key.size() == user.hash.size() &&
                       CRYPTO_memcmp(key.data(), user.hash.data(), key.size()) == 0;
    return known && sizeOk && match;
}

// Blocks until the login is answered, penalties included. It must not be called from a login's
// completion: those run on the login thread, which would then wait for itself.
bool UsersStore::Verify(const std::string& name, const std::string& password, const std::string& address) {
    std::promise<bool> answer;
    std::future<bool> valid = answer.get_future();
    VerifyAsync(name, password, address, [&answer](const LoginOutcome& outcome) { answer.set_value(outcome.valid); });
    return valid.get();
}

// Expects the lane's key, not a raw address. Returns the failures in a row including this one; a
// success forgets the address.
int UsersStore::RecordOutcome(const std::string& address, bool valid) {
    std::lock_guard guard(lock_);
    if (valid) {
        failures_.erase(address);
        return 0;
    }
    const auto now = Clock::now();
    auto found = failures_.find(address);
    if (found == failures_.end()) {
        if (failures_.size() >= kMostRememberedAddresses) {
            // A full table gives up the address whose last failure is longest ago, so its size
            // stays bounded.
            auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                           [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            failures_.erase(oldest);
        }
        found = failures_.emplace(address, Failures{}).first;
    } else if (now - found->second.last > std::chrono::milliseconds(kFailureMemoryMs)) {
        found->second.count = 0;
    }
    // The cap only keeps the counter from overflowing; the penalty has stopped growing long
    // before.
    if (found->second.count < 1000000) ++found->second.count;
    found->second.last = now;
    return found->second.count;
}

void UsersStore::VerifyAsync(std::string name, std::string password, std::string address,
                             std::function<void(bool)> done) {
    // The lambda's parameter type selects the other overload. Of the outcome only `valid` is
    // passed on.
    VerifyAsync(std::move(name), std::move(password), std::move(address),
                [done = std::move(done)](const LoginOutcome& outcome) {
                    if (done) done(outcome.valid);
                });
}

// Returns without waiting for the check. An accepted login is answered on the login thread, or by
// the destructor; a refused one on the caller's thread, before this returns.
void UsersStore::VerifyAsync(std::string name, std::string password, std::string address,
                             std::function<void(const LoginOutcome&)> done) {
    const std::string key = AddressKey(address);
    LoginOutcome refused;
    {
        std::lock_guard guard(loginLock_);
        if (!stopping_) {
            auto [found, made] = lanes_.try_emplace(key);
            Lane& lane = found->second;
            // The second bound keeps one address from taking all the waiting places. Name,
            // password and completion are moved only once accepted, as the refusal below still
            // needs the last two.
            if (waiting_ < kMostWaitingLogins && lane.logins.size() < kMostWaitingPerAddress) {
                Login login;
                login.name = std::move(name);
                login.password = std::move(password);
                login.done = std::move(done);
                lane.logins.push_back(std::move(login));
                ++waiting_;
                // Only the first login of a lane has a due time; the others get theirs when they
                // move up.
                if (lane.logins.size() == 1) StartLane(key, lane, Clock::now());
                // The thread may be sleeping towards a later due time than this login's.
                loginWake_.notify_one();
                return;
            }
            // Without this, refused calls from ever new addresses would leave empty lanes behind.
            if (made) lanes_.erase(found);
            refused.busy = true;
        }
    }
    OPENSSL_cleanse(password.data(), password.size());
    if (done) done(refused);
}

// Called with loginLock_ held, and PenaltyFor takes lock_: that is the order of the two, so
// nothing may take loginLock_ while holding lock_. As the penalty is worked out when a login
// reaches the front, it includes the failures of those before it.
void UsersStore::StartLane(const std::string& address, Lane& lane, Clock::time_point now) {
    Login& first = lane.logins.front();
    first.outcome.waitedMs = PenaltyFor(address);
    first.due = now + std::chrono::milliseconds(ScaledPause(first.outcome.waitedMs));
}

// One thread checks every login, the lanes' first attempts in the order they fall due; waiting
// for a penalty or for an answer's pause is a due time, not a sleep, so a slowed address holds
// up nobody else.
void UsersStore::LoginLoop() {
    std::unique_lock guard(loginLock_);
    for (;;) {
        if (stopping_) return;
        auto next = lanes_.end();
        // Each login comes up twice: first to be checked once its penalty is over, then to be
        // answered. After any wait the scan starts afresh, so an early or spurious wake does no
        // harm.
        for (auto lane = lanes_.begin(); lane != lanes_.end(); ++lane) {
            if (lane->second.logins.empty()) continue;
            if (next == lanes_.end() || lane->second.logins.front().due < next->second.logins.front().due) next = lane;
        }
        if (next == lanes_.end()) {
            loginWake_.wait(guard);
            continue;
        }
        const auto due = next->second.logins.front().due;
        if (Clock::now() < due) {
            loginWake_.wait_until(guard, due);
            continue;
        }
        const std::string address = next->first;
        Login& login = next->second.logins.front();
        if (!login.checked) {
            const std::string name = login.name;
            std::string password = std::move(login.password);
            // Unlocked for the derivation, so that VerifyAsync can go on queueing. The login stays
            // at the front of its lane, keeping the address's later ones behind it.
            guard.unlock();
            const auto began = Clock::now();
            const bool valid = Check(name, password);
            OPENSSL_cleanse(password.data(), password.size());
            const int failures = RecordOutcome(address, valid);
            guard.lock();
            // The lanes went to the destructor meanwhile: it answers this login.
            if (stopping_) return;
            // Looked up again after the unlocked stretch; it is the same login, since only this
            // thread takes logins off a lane.
            Login& checked = lanes_.at(address).logins.front();
            checked.checked = true;
            checked.outcome.valid = valid;
            checked.outcome.failuresInARow = failures;
            // Success is answered at once. A failure waits until the pause counted from the start
            // of the check is over; if the check took longer than that, it is due already.
            checked.due = valid ? Clock::now()
                                : began + std::chrono::milliseconds(ScaledPause(kMinimumFailureAnswerMs));
            continue;
        }
        Login answered = std::move(login);
        next->second.logins.pop_front();
        --waiting_;
        if (next->second.logins.empty())
            lanes_.erase(next);
        else
            StartLane(address, next->second, Clock::now());
        // The completion runs unlocked, so it may queue another login itself.
        guard.unlock();
        if (answered.done) answered.done(answered.outcome);
        guard.lock();
    }
}

// Reads the lines, lets `change` edit them and writes the whole file back. If `change` returns
// false the file is left untouched and the result is S_FALSE. Comment lines survive; blank lines
// and blanks around a line do not.
HRESULT UsersStore::WriteWith(const std::function<bool(std::vector<std::string>&)>& change, std::string& problem) {
    std::vector<std::string> lines;
    {
        std::error_code error;
        if (std::filesystem::exists(file_, error) && !std::filesystem::is_regular_file(file_, error)) {
            problem = "the users file " + file_ + " is not a plain file: nothing written";
            return E_FAIL;
        }
        std::ifstream input(file_, std::ios::binary);
        std::string content;
        // Only the part within the bound was read, so writing it back would lose the rest.
        if (input && ReadBounded(input, kMaxFileBytes, content)) {
            problem = "the users file " + file_ + " is larger than 4 MiB: mend it before changing it";
            return E_FAIL;
        }
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string line = Trim(content.substr(start, end - start));
            if (!line.empty()) lines.push_back(line);
            start = end + 1;
        }
    }
    if (!change(lines)) return S_FALSE;
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    const HRESULT hr = WritePrivateFile(file_, content, problem);
    OPENSSL_cleanse(content.data(), content.size());
    // Loaded at once, so the change holds for the next login without waiting for a stamp to
    // differ.
    if (SUCCEEDED(hr)) Load();
    return hr;
}

HRESULT UsersStore::WriteUser(const std::string& name, const std::string& password, bool mustExist,
                              std::string& problem) {
    if (!ValidName(name)) {
        problem = "a user name is 1 to 64 of A-Z a-z 0-9 _ . @ -, not \"" + name.substr(0, 80) + "\"";
        return E_INVALIDARG;
    }
    if (password.empty()) {
        problem = "an empty password is refused";
        return E_INVALIDARG;
    }
    // Check turns away anything longer, so such a password could never log in.
    if (password.size() > kMaxPasswordBytes) {
        problem = "the password is too long";
        return E_INVALIDARG;
    }
    std::vector<unsigned char> salt(kSaltLength);
    std::vector<unsigned char> hash;
    // A fresh salt each time: the same password gives a different hash for every user and at every
    // change.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        !Derive(password, salt, kDefaultN, kDefaultR, kDefaultP, kKeyLength, hash)) {
        problem = "the password could not be hashed";
        return E_FAIL;
    }
    // The form Load parses: "name:scrypt:16384:8:1:", then 24 characters of salt, ':' and 44 of
    // hash.
    const std::string entry = name + ":scrypt:" + std::to_string(kDefaultN) + ":" + std::to_string(kDefaultR) + ":" +
                              std::to_string(kDefaultP) + ":" + Encode64(salt) + ":" + Encode64(hash);
    return WriteWith(
        [&](std::vector<std::string>& lines) {
            // Every line of that name goes, duplicates included, and the new one is put at the
            // end. A comment such as "#bob:" has "#bob" as its first field and stays.
            const std::size_t removed =
                std::erase_if(lines, [&](const std::string& line) { return Split(line, ':')[0] == name; });
            if (mustExist && removed == 0) return false;
            lines.push_back(entry);
            return true;
        },
        problem);
}

// A name that exists already gets the new password rather than an error. S_FALSE arises only where
// the user must exist, so it is not expected here.
HRESULT UsersStore::Add(const std::string& name, const std::string& password, std::string& problem) {
    const HRESULT hr = WriteUser(name, password, false, problem);
    return hr == S_FALSE ? E_UNEXPECTED : hr;
}

// S_FALSE for a name without a line in the file; nothing is written then.
HRESULT UsersStore::ChangePassword(const std::string& name, const std::string& password, std::string& problem) {
    return WriteUser(name, password, true, problem);
}

// Goes by the first field alone, so a malformed line that Load skips is removed too. S_FALSE when
// no line had the name.
HRESULT UsersStore::Remove(const std::string& name, std::string& problem) {
    return WriteWith(
        [&](std::vector<std::string>& lines) {
            return std::erase_if(lines, [&](const std::string& line) { return Split(line, ':')[0] == name; }) > 0;
        },
        problem);
}

}  // namespace service
