/*
 * Turns the name in the environment into a Unix socket address, sends the state as one datagram
 * and closes the socket again, so nothing is kept between calls. Every failure comes back as false
 * and none throws.
 */
#include "ua/addon/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace ua {

bool NotifyServiceManager(const std::string& state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // A path socket or an abstract one ("@name"); either must fit the address with room for
    // the path's terminating zero.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length decides the name. A path counts its terminating zero, so "/run/n" gives the
    // offset plus 7; an abstract name has none, so "@abc" gives the offset plus 4, as a further
    // zero byte would name another socket.
    const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                                           (name[0] == '@' ? 0 : 1));
    const int socketHandle = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketHandle < 0) return false;
    const ssize_t sent = sendto(socketHandle, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
    close(socketHandle);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace ua
