// A vendor interface of this server's AE server object: the limits of its limit conditions.
//
// A standard client learns a limit condition's limits only from its attributes, and there
// only the limits next to the state it is in ("LIMIT VALUE EXCEEDED", "NEXT LIM", "PREV
// LIM"). A client that shows the whole band (an OPC UA limit alarm, an operator page) asks
// here for all four, as the limit alarm definition of the running configuration gives them.
//
// Reached by QueryInterface from the AE server object (IOPCEventServer); a client that never
// asks for it sees the AE server object exactly as without it. The memory rule of
// opc/opccommon.h holds: both arrays, and every message string in them, come from the task
// allocator and belong to the caller (FreeConditionLimits frees them all).
#pragma once

#include "opc/opccommon.h"
#include "platform/com/taskalloc.h"

// The four limits in the order of the sub-conditions of "LIMIT_EXCEEDED".
inline constexpr DWORD QV_LIMIT_LO_LO = 0;
inline constexpr DWORD QV_LIMIT_LO = 1;
inline constexpr DWORD QV_LIMIT_HI = 2;
inline constexpr DWORD QV_LIMIT_HI_HI = 3;
inline constexpr DWORD QV_LIMIT_COUNT = 4;

// One limit as its definition gives it. The message is the definition's own text, before the
// server formats it with the item text into the sub-condition's description; a limit that is
// not enabled keeps its configured value and message all the same.
struct QVALARMLIMIT {
    BOOL bEnabled;
    LONG lSeverity;
    double dblLimit;
    LPWSTR szMessage;  // never null in a successful entry (empty text when none)
};

// The limits of the "LIMIT_EXCEEDED" condition of one source, and the definition's percent
// deadband (the value of its "DEADBAND" attribute).
struct QVCONDITIONLIMITS {
    QVALARMLIMIT limits[QV_LIMIT_COUNT];
    double dblDeadband;
};

struct IQVConditionLimits : IUnknown {
    static constexpr IID kIid = MakeGuid("2EF62C95-29CE-4F36-B236-F311C33F8C03");
    using BaseInterface = IUnknown;

    // More sources than this in one call are refused before the array is read.
    static constexpr DWORD kMostSources = 100000;

    // For each of the `count` sources (item identifiers, as conditions name their source):
    // (*limits)[k] and (*errors)[k]. An entry's error is S_OK, or E_INVALIDARG when the source
    // is null, empty, unknown, or has no "LIMIT_EXCEEDED" condition (its entry is then all
    // zero, message null); E_OUTOFMEMORY when its message could not be copied. Result: S_OK
    // when every entry succeeded, S_FALSE otherwise. E_INVALIDARG (nothing handed out) for a
    // null output, a null `sources` with a count, or a count above kMostSources; count 0
    // gives S_OK with both outputs null. E_OUTOFMEMORY when the arrays cannot be allocated.
    virtual HRESULT GetConditionLimits(DWORD count, LPWSTR* sources, QVCONDITIONLIMITS** limits,
                                       HRESULT** errors) = 0;
};

// Frees what GetConditionLimits handed out: the messages, then both arrays. Nulls are nothing
// to free.
inline void FreeConditionLimits(DWORD count, QVCONDITIONLIMITS* limits, HRESULT* errors) noexcept {
    if (limits != nullptr)
        for (DWORD k = 0; k < count; ++k)
            for (QVALARMLIMIT& limit : limits[k].limits) CoTaskMemFree(limit.szMessage);
    CoTaskMemFree(limits);
    CoTaskMemFree(errors);
}
