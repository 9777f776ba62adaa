// The scanner's side of the tag-count counters (DormantTags to BackgroundTags): which of the
// scanner's tag counters answers each ScannerTagCount, so that the host's ICounterSources
// needs no table of its own.
#pragma once

#include "diagnostics/counter_sources.h"

class COPCScanner;

// The count computed now by the scanner. A null scanner (none made yet, or the host is
// stopping) reads 0 with S_OK; E_POINTER; E_INVALIDARG for a kind outside the enumeration;
// the scanner's failure as it came.
HRESULT ReadScannerTagCount(COPCScanner* scanner, ScannerTagCount which, LONG* count);
