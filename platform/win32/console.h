// Whether a person watches the process: on the target a program asks whether its standard
// handle is a character device; here, whether the stream is a terminal.
#pragma once

// True when standard error is a terminal (not a file, pipe or the journal).
bool StandardErrorIsTerminal() noexcept;
