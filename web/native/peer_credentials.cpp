// The one thing the web front end needs that Node does not offer: who is at the other end of a
// connection on its local socket. The kernel records the peer's process, user and group when it
// connects (SO_PEERCRED); nothing the peer sends can change them, so they may name the caller in
// the audit lines without a password.
#include <node_api.h>
#include <sys/socket.h>

namespace {

napi_value PeerCredentials(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    napi_value result = nullptr;
    napi_get_null(env, &result);
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 1) return result;
    int32_t fd = -1;
    if (napi_get_value_int32(env, argv[0], &fd) != napi_ok || fd < 0) return result;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Not a Unix socket, or not connected: the caller is unknown, and unknown callers get nothing.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) return result;
    napi_value object = nullptr;
    napi_value pid = nullptr;
    napi_value uid = nullptr;
    napi_value gid = nullptr;
    if (napi_create_object(env, &object) != napi_ok || napi_create_int64(env, credentials.pid, &pid) != napi_ok ||
        napi_create_int64(env, credentials.uid, &uid) != napi_ok || napi_create_int64(env, credentials.gid, &gid) != napi_ok)
        return result;
    napi_set_named_property(env, object, "pid", pid);
    napi_set_named_property(env, object, "uid", uid);
    napi_set_named_property(env, object, "gid", gid);
    return object;
}

}  // namespace

NAPI_MODULE_INIT() {
    napi_value function = nullptr;
    if (napi_create_function(env, "peerCredentials", NAPI_AUTO_LENGTH, PeerCredentials, nullptr, &function) == napi_ok)
        napi_set_named_property(env, exports, "peerCredentials", function);
    return exports;
}
