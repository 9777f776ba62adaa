/*
 * Asks isatty afresh on each call, caching nothing.
 */
#include "platform/win32/console.h"

#include <unistd.h>

// A closed descriptor also gives false.
bool StandardErrorIsTerminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }
