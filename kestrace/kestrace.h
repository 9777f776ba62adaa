// The trace library: one line per message, with a UTC time stamp, in a file whose directory
// the library chooses (KESTRACE_DIR, else $XDG_STATE_HOME/quorvel35, else
// $HOME/.local/state/quorvel35). Callers hand 8-bit text and its length; the library adds the
// time stamp and the line break. Safe to call from any number of threads.
#pragma once

#if defined(__GNUC__)
#define KESTRACE_EXPORT __attribute__((visibility("default")))
#else
#define KESTRACE_EXPORT
#endif

extern "C" {
// Names the trace file (the last path component of `name` is used; directories are the
// library's choice). Returns 0 on success, -1 when the name is unusable.
KESTRACE_EXPORT int set_trace_file_name_new(char* name);

// Appends one message of `length` bytes (bounded; text after a zero byte is ignored; line
// breaks inside the message become blanks so that one message stays one line).
// Returns 0 on success, -1 when nothing could be written.
KESTRACE_EXPORT int save_trace_msg(char* text, int length);
}
