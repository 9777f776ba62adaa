// The service's users store as JavaScript sees it: one store for every front end of the
// process (the OPC UA login, the web login, `quorvel35d user`), so that a user added, changed
// or removed counts for all of them at once and a flood of failed logins from one address slows
// that address everywhere.
#pragma once

#include <napi.h>

namespace ua {

// Sets `UsersStore` on the module's exports:
//   new UsersStore(file)
//   load() -> {generation, problems: [{line, text}]}     reads the file now
//   refresh() -> boolean                                 reads it again if it may have changed
//   generation() -> number, problems() -> [{line, text}] the last load's count and report
//   names() -> [string], has(name) -> boolean, penaltyFor(address) -> ms
//   verify(name, password, address) -> Promise<{valid, busy, waitedMs, failures}>
//   add(name, password), changePassword(name, password), remove(name)
//       -> Promise<{error, problem}>                      error an HRESULT; S_FALSE: no such user
//   close()                                              ends the store; waiting logins fail
// Nothing here waits on JavaScript's thread for a derivation: verify answers from the store's
// login thread, the writes run on the worker pool.
void RegisterUsersStore(Napi::Env env, Napi::Object exports);

}  // namespace ua
