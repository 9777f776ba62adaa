/*
 * Talks HTTP to the service through libcurl and hands back its JSON. ParseServiceAddress decides
 * between a unix socket and an https host; Open logs in or asks for the session and keeps the
 * token it finds, and Get and Post then go through Perform on one reused handle. The session
 * cookie is picked from the answers' headers and sent with later requests. Stream runs a separate
 * transfer on a handle of its own, cuts the incoming bytes into events and gives them to the
 * caller's function. Open has to come first, since cookie and token are empty before it.
 */
#include "tools/client/service_connection.h"

#include <curl/curl.h>

#include <mutex>

#include "tools/client/result_names.h"

namespace client {

namespace {

// Bounds on what a service may send: an answer of every item of a large plant is a few MiB; a
// stream's unfinished event is never larger than one batch.
constexpr std::size_t kMostAnswerBytes = 256u * 1024 * 1024;
constexpr std::size_t kMostEventBytes = 64u * 1024 * 1024;
constexpr long kConnectSeconds = 10;
// A device read of many items from slow PLCs, or a reload of a large plant, takes a while.
constexpr long kCallSeconds = 300;
constexpr const char* kSessionCookie = "quorvel35_session=";

// curl_global_init is meant to run once for the whole process, before other libcurl calls; the
// once flag holds even when several connections are constructed at the same time.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
    std::string body;
    std::string cookie;
    bool tooLarge = false;
};

// libcurl hands over the body in pieces. Returning fewer bytes than it gave makes it abort with
// CURLE_WRITE_ERROR, and tooLarge lets Perform tell this refusal from other errors.
size_t CollectBody(char* data, size_t size, size_t count, void* context) {
    auto* collected = static_cast<Collected*>(context);
    const size_t bytes = size * count;
    if (collected->body.size() + bytes > kMostAnswerBytes) {
        collected->tooLarge = true;
        return 0;
    }
    collected->body.append(data, bytes);
    return bytes;
}

// Called once for each header line. Header names are compared in lower case because HTTP treats
// them without regard to case. Set-Cookie: quorvel35_session=abc; Path=/ leaves
// quorvel35_session=abc, name included, ready to follow Cookie: in the next request. The full size
// is returned whatever the line holds, as less would abort the transfer.
size_t CollectHeader(char* data, size_t size, size_t count, void* context) {
    auto* collected = static_cast<Collected*>(context);
    const std::string line(data, size * count);
    static const std::string name = "set-cookie:";
    if (line.size() > name.size()) {
        std::string head = line.substr(0, name.size());
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == name) {
            const auto start = line.find(kSessionCookie);
            if (start != std::string::npos) {
                const auto end = line.find_first_of("; \r\n", start);
                collected->cookie = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            }
        }
    }
    return size * count;
}

// Holds the bytes of a stream not yet cut into events, and pointers to the caller's functions,
// which must outlive the transfer.
struct StreamState {
    std::string pending;
    const std::function<void(const std::string&, const nlohmann::json&)>* onEvent = nullptr;
    const std::function<bool()>* stop = nullptr;
    bool tooLarge = false;
};

// One server-sent event block: "event: NAME" and "data: JSON" lines; comments (":") are kept-alives.
void DispatchEvent(const std::string& block, StreamState& state) {
    std::string name = "message";
    std::string data;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("event:", 0) == 0) {
            name = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
        } else if (line.rfind("data:", 0) == 0) {
            // Several data lines form one text joined by newlines, as server-sent events define
            // them; at most one space after the colon is dropped.
            if (!data.empty()) data += '\n';
            data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
        }
        start = end + 1;
    }
    if (data.empty()) return;
    nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
    if (value.is_discarded()) return;
    // An event of another shape than expected is passed over: nothing may unwind through libcurl.
    try {
        (*state.onEvent)(name, value);
    } catch (const std::exception&) {
    }
}

size_t CollectStream(char* data, size_t size, size_t count, void* context) {
    auto* state = static_cast<StreamState*>(context);
    const size_t bytes = size * count;
    // Pieces end anywhere, so an event may be split over several calls or come with others in one.
    // Text up to a blank line is dispatched, and the rest waits in pending for the next call.
    state->pending.append(data, bytes);
    for (;;) {
        const auto end = state->pending.find("\n\n");
        if (end == std::string::npos) break;
        const std::string block = state->pending.substr(0, end);
        state->pending.erase(0, end + 2);
        DispatchEvent(block, *state);
    }
    if (state->pending.size() > kMostEventBytes) {
        state->tooLarge = true;
        return 0;
    }
    return bytes;
}

// A result other than zero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which Stream takes
// as a wanted end.
int StreamProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<StreamState*>(context);
    return (*state->stop)() ? 1 : 0;
}

}  // namespace

std::optional<ServiceAddress> ParseServiceAddress(const std::string& text, std::string& error) {
    ServiceAddress address;
    if (text.rfind("unix:", 0) == 0 || (!text.empty() && (text[0] == '/' || text[0] == '.'))) {
        address.local = true;
        address.socketPath = text.rfind("unix:", 0) == 0 ? text.substr(5) : text;
        // The kernel takes at most 107 bytes for a socket's path.
        if (address.socketPath.empty() || address.socketPath.size() > 107) {
            error = "--service: \"" + text + "\" is no socket path (unix:/path, at most 107 bytes)";
            return std::nullopt;
        }
        return address;
    }
    if (text.rfind("https://", 0) == 0 && text.size() > 8 && text.find_first_of(" \t\r\n?#") == std::string::npos) {
        // Trailing slashes go because request paths begin with one. After that, a slash beyond the
        // eight characters of the scheme means a path, which is refused: host:8443/ is taken as
        // host:8443, while host/api is not accepted.
        address.baseUrl = text;
        while (!address.baseUrl.empty() && address.baseUrl.back() == '/') address.baseUrl.pop_back();
        if (address.baseUrl.size() > 8 && address.baseUrl.find('/', 8) == std::string::npos) return address;
    }
    error = "--service: \"" + text + "\" is neither unix:/path/to/socket nor https://host:port";
    return std::nullopt;
}

struct ServiceConnection::Handles {
    CURL* call = nullptr;
    std::string cookie;
};

ServiceConnection::ServiceConnection(ServiceSettings settings)
    : settings_(std::move(settings)), handles_(std::make_unique<Handles>()) {
    GlobalInit();
}

// Defined here, where Handles is complete, as its unique_ptr member requires. The handle is still
// null when no request was made.
ServiceConnection::~ServiceConnection() {
    if (handles_->call) curl_easy_cleanup(handles_->call);
}

std::string ServiceConnection::Where() const {
    return settings_.address.local ? "unix:" + settings_.address.socketPath : settings_.address.baseUrl;
}

namespace {

// What every request of one connection shares: where, the certificate check, the session.
curl_slist* Prepare(CURL* handle, const ServiceSettings& settings, const std::string& path, const std::string& cookie,
                    const std::string& csrf, bool changing) {
    // Over a unix socket the host in the URL only fills the request; the connection goes to the
    // socket path.
    if (settings.address.local) {
        curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, settings.address.socketPath.c_str());
        curl_easy_setopt(handle, CURLOPT_URL, ("http://localhost" + path).c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_URL, (settings.address.baseUrl + path).c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        if (settings.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile->c_str());
        if (settings.insecure) {
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }
    // Keeps libcurl from using signals for its timeouts, which matters as a stream may run on a
    // second thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    if (changing) headers = curl_slist_append(headers, "Content-Type: application/json");
    if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
    if (changing && !csrf.empty()) headers = curl_slist_append(headers, ("X-Quorvel35-CSRF: " + csrf).c_str());
    if (path == "/api/login") headers = curl_slist_append(headers, "X-Quorvel35-Login: 1");
    // libcurl does not copy this list, so the caller must keep it until the transfer is over and
    // then free it.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    return headers;
}

}  // namespace

ServiceAnswer ServiceConnection::Perform(const std::string& method, const std::string& path, const std::string* body) {
    ServiceAnswer answer;
    if (!handles_->call) handles_->call = curl_easy_init();
    CURL* handle = handles_->call;
    if (!handle) {
        answer.transportError = "cannot make an HTTP request (libcurl)";
        return answer;
    }
    // Reset keeps the open connection, so a command's calls share one.
    curl_easy_reset(handle);
    curl_slist* headers = Prepare(handle, settings_, path, handles_->cookie, csrfToken_, method != "GET");
    Collected collected;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kCallSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &collected);
    if (method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so body has to live until the transfer is done. The size
        // is given outright; 2 is the length of the {} sent without a body.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body ? body->c_str() : "{}");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 2));
    }
    const CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        answer.transportError = collected.tooLarge ? "the service's answer is too large"
                                                   : (errorText[0] ? std::string(errorText) : curl_easy_strerror(code));
        return answer;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    if (!collected.cookie.empty()) handles_->cookie = collected.cookie;
    answer.body = nlohmann::json::parse(collected.body, nullptr, false);
    // Parsing does not throw here. A body that is not JSON is an error of its own only under a 2xx
    // status; for an error page the status already tells the failure, and DescribeServiceFailure
    // names it.
    if (answer.body.is_discarded()) {
        answer.body = nlohmann::json();
        if (answer.status >= 200 && answer.status < 300) answer.transportError = "the service's answer is not JSON";
    }
    return answer;
}

ServiceAnswer ServiceConnection::Open() {
    // Locally the kernel names the caller; the session call only shows that the service is there.
    ServiceAnswer answer;
    if (settings_.user && !settings_.address.local) {
        const std::string body = nlohmann::json{{"user", *settings_.user}, {"password", settings_.password}}.dump();
        answer = Perform("POST", "/api/login", &body);
    } else {
        answer = Perform("GET", "/api/session", nullptr);
    }
    // Prepare sends this token with the changing requests that follow.
    if (answer.Ok() && answer.body.is_object() && answer.body.value("csrfToken", nlohmann::json()).is_string())
        csrfToken_ = answer.body["csrfToken"].get<std::string>();
    return answer;
}

ServiceAnswer ServiceConnection::Get(const std::string& path) { return Perform("GET", path, nullptr); }

ServiceAnswer ServiceConnection::Post(const std::string& path, const nlohmann::json& body) {
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Perform("POST", path, &text);
}

ServiceAnswer ServiceConnection::Stream(const std::string& path,
                                        const std::function<void(const std::string&, const nlohmann::json&)>& onEvent,
                                        const std::function<bool()>& stop) {
    ServiceAnswer answer;
    // A handle of its own, because one easy handle cannot serve two threads at once and the caller
    // may post while the stream runs. It gets no overall time limit, unlike the one in Perform,
    // since a stream has no set length.
    CURL* handle = curl_easy_init();
    if (!handle) {
        answer.transportError = "cannot make an HTTP request (libcurl)";
        return answer;
    }
    curl_slist* headers = Prepare(handle, settings_, path, handles_->cookie, csrfToken_, false);
    StreamState state;
    state.onEvent = &onEvent;
    state.stop = &stop;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectStream);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    // The progress callback runs about once a second even when nothing comes, so the end of the
    // watch is seen while the stream is quiet.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, StreamProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    // A stop asked for by the caller is no error, so transportError stays empty and only the
    // status is filled.
    if (code == CURLE_ABORTED_BY_CALLBACK || (code == CURLE_WRITE_ERROR && !state.tooLarge && stop())) return answer;
    if (code != CURLE_OK)
        answer.transportError = state.tooLarge ? "an event of the service's stream is too large"
                                               : (errorText[0] ? std::string(errorText) : curl_easy_strerror(code));
    return answer;
}

// Takes the most telling reason there is: the transport error, then the error object's code and
// detail, then the bare HTTP status. A code of 3221487623 with the detail Line1 gives the
// description of 0xC0040007 followed by a colon and Line1.
std::string DescribeServiceFailure(const ServiceAnswer& answer) {
    if (!answer.transportError.empty()) return answer.transportError;
    const nlohmann::json* error = nullptr;
    if (answer.body.is_object() && answer.body.contains("error") && answer.body["error"].is_object())
        error = &answer.body["error"];
    if (!error || !(*error).value("code", nlohmann::json()).is_number_unsigned())
        return "the service answered HTTP " + std::to_string(answer.status);
    std::string text = DescribeResult(static_cast<HRESULT>((*error)["code"].get<std::uint32_t>()));
    const auto detail = error->find("detail");
    if (detail != error->end() && detail->is_string() && !detail->get<std::string>().empty())
        text += ": " + detail->get<std::string>();
    return text;
}

}  // namespace client
