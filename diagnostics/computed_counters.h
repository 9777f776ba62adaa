// The counters 161 to 232, which are not stored but computed when read.
//
// Read directly: the scheduler's live and total task counts, the tag activity counters
// (TagCounters() of the tag cache) and the live and total instance counts of the classes
// listed in counter_ids.h (ObjectCounter, by the class names the objects count under). Through
// the host's ICounterSources: the thread settings, the pool statistics and the scanner's tag
// counts; without sources those read 0, as nothing that they count exists then.
//
// Totals that are wider than 32 bits are published modulo 2^32, as every counter wraps.
#pragma once

#include "diagnostics/counter_sources.h"
#include "platform/win32/winerror.h"

// E_INVALIDARG for an identifier outside 161 to 232; E_POINTER; a source's failure as it
// came (the value is then 0).
HRESULT ReadComputedCounter(DWORD id, ICounterSources* sources, LONG* value);
