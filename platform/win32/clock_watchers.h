// Internal to platform/win32: the link from the time seam to the waits. Moving the seam's clock
// changes when every armed waitable timer falls due, so the threads waiting on timers must look
// again; sync.cpp implements this, time.cpp calls it. Not for use outside this folder.
#pragma once

namespace win32_internal {

// Wakes every thread that is waiting on a waitable timer so that it re-reads the clock.
void WakeTimerWaitersAfterClockMove();

}  // namespace win32_internal
