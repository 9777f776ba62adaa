// Switches that the host sets from the registry at each start and that lower layers read
// process-wide, without reaching up to the host.
#pragma once

// Address-space names compare exactly when on, without regard to case when off.
bool NamesCaseSensitive() noexcept;
void SetNamesCaseSensitive(bool on) noexcept;

// The debug watch: a switch that is accepted and kept; nothing is written when it is on.
bool DebugWatchEnabled() noexcept;
void SetDebugWatchEnabled(bool on) noexcept;
