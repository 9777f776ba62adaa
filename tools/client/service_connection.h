// The client's way to a running quorvel35d: its web front end's API over the local socket
// ("unix:/path", or a bare path: the machine's operators, no password) or over HTTPS with a user
// (a login answers a session cookie and the token that every changing call carries). libcurl
// carries the requests; nlohmann::json reads and writes their bodies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace client {

struct ServiceAddress {
    bool local = false;       // the Unix socket
    std::string socketPath;   // local
    std::string baseUrl;      // https://host:port, without a trailing slash
};

// Reads the --service value: "unix:/path", a path ("/run/quorvel35/quorvel35d.sock", "./x.sock")
// or "https://host[:port][/]". Anything else (http://, a typo) is refused with the reason.
std::optional<ServiceAddress> ParseServiceAddress(const std::string& text, std::string& error);

struct ServiceSettings {
    ServiceAddress address;
    std::optional<std::string> user;      // HTTPS: log in as this user
    std::string password;
    std::optional<std::string> caFile;    // HTTPS: the certificate authority (else the system's)
    bool insecure = false;                // HTTPS: no certificate check at all
};

// One call's outcome: transport failures have no HTTP status and say why in `transportError`.
struct ServiceAnswer {
    long status = 0;
    nlohmann::json body;
    std::string transportError;
    bool Ok() const { return transportError.empty() && status >= 200 && status < 300; }
};

class ServiceConnection {
public:
    explicit ServiceConnection(ServiceSettings settings);
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Logs in (HTTPS with a user) or takes an anonymous session's token; nothing to do locally.
    ServiceAnswer Open();
    ServiceAnswer Get(const std::string& path);
    ServiceAnswer Post(const std::string& path, const nlohmann::json& body);

    // Reads the server-sent events of GET `path` until `stop()` says so or the stream ends;
    // `onEvent(name, data)` gets each event as it comes. Returns the transport's outcome.
    ServiceAnswer Stream(const std::string& path, const std::function<void(const std::string&, const nlohmann::json&)>& onEvent,
                         const std::function<bool()>& stop);

    // Where the service is, for messages: "unix:/path" or the HTTPS address.
    std::string Where() const;

private:
    struct Handles;
    ServiceAnswer Perform(const std::string& method, const std::string& path, const std::string* body);
    ServiceSettings settings_;
    std::unique_ptr<Handles> handles_;
    std::string csrfToken_;
};

// The words of a failed call for the person: the API's error name, code and text, as the client
// words results ("E_ACCESSDENIED (0x80070005): access is denied: log in as a user"), or the
// transport's reason.
std::string DescribeServiceFailure(const ServiceAnswer& answer);

}  // namespace client
