// The server process from its first instruction to its exit: COM start-up, the trace, the
// command line and registration, the class objects, the module lock count and the shutdown
// monitor that ends the process a few seconds after the last object is gone.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/winerror.h"

// Version and Help are the executable's own questions ("--version", "/help"): it answers them
// before the entry routine runs, so that they neither trace a start nor serve.
enum class CommandWord { None, RegServer, UnregServer, Version, Help };

// Finds the first recognised word in a command line: a token after '-' or '/', anywhere,
// compared without regard to case and as a whole word (ending at the end, a blank or a tab).
// "--version" is the word "version" after the second '-'.
CommandWord ParseCommandWord(std::string_view commandLine);

// Writes the AppID entries, then those of the three classes; the first failure is the result.
// `modulePath` is what "LocalServer32" names: the server executable.
HRESULT RegisterServer(const std::u16string& modulePath);
// The class entries cannot be removed on this platform (E_NOTIMPL) and stay; the AppID
// entries are removed. The result is E_NOTIMPL.
HRESULT UnregisterServer(const std::u16string& modulePath);

struct ServerModuleOptions {
    // The quiet time before the process quits, and the pause after revoking the class objects,
    // both in milliseconds; they pass through the time seam's pause scaling.
    DWORD shutdownTimeout = 5000;
    DWORD shutdownPause = 1000;
    // Path written as "LocalServer32"; empty means the running executable.
    std::u16string modulePath;
};

// The entry routine. The calling thread becomes the main thread: it runs the message loop
// until the shutdown monitor posts the quit message. Returns the full HRESULT: -1 when COM
// could not be initialised, the registration result for a registration word, otherwise the
// result of revoking the class objects (0 on success). Tests run it in-process on a thread of
// their own; only one run may be active at a time.
HRESULT RunServerModule(std::string_view commandLine, const ServerModuleOptions& options = {});

// The thread id of the running entry routine's main thread, 0 when none runs.
DWORD ServerModuleMainThreadId() noexcept;
