// What OPC Data Access and OPC Alarms & Events share: the handle type, the category
// identifier type, and the two interfaces that every OPC server may offer whatever its kind
// (locale and client name, and the shutdown callback a server makes to its client).
//
// Interface identifiers are the published ones: clients ask for them by number. Method order
// is the published order too, so an object laid out from these declarations keeps the slots
// a binary client would expect.
//
// Memory rule for every OPC interface: whatever a method hands out through an out pointer
// (strings, arrays, structures and the strings or VARIANTs inside them) comes from the task
// allocator (platform/com/taskalloc.h) and belongs to the caller, who frees it with
// CoTaskMemFree (VariantClear first for VARIANTs). A method that fails hands out nothing:
// its out pointers are left null. In-arguments stay the caller's; a method copies what it
// keeps.
#pragma once

#include "platform/automation/oletypes.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

// A handle one side gives the other for a group, item or subscription. The receiver treats
// it as opaque; only its issuer gives it meaning.
using OPCHANDLE = DWORD;

// Component category identifiers, under which OPC servers may be registered.
using CATID = GUID;

struct IOPCCommon : IUnknown {
    static constexpr IID kIid = MakeGuid("F31DFDE2-07B6-11D2-B2D8-0060083BA1FB");
    using BaseInterface = IUnknown;

    virtual HRESULT SetLocaleID(LCID localeId) = 0;
    virtual HRESULT GetLocaleID(LCID* localeId) = 0;
    // *localeIds: an array of *count locale identifiers.
    virtual HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** localeIds) = 0;
    // The text for `error` in the locale last set with SetLocaleID.
    virtual HRESULT GetErrorString(HRESULT error, LPWSTR* text) = 0;
    virtual HRESULT SetClientName(LPCWSTR name) = 0;
};

// Implemented by the client, advised on the server's connection point: the server asks the
// client to let go of it before it goes away.
struct IOPCShutdown : IUnknown {
    static constexpr IID kIid = MakeGuid("F31DFDE1-07B6-11D2-B2D8-0060083BA1FB");
    using BaseInterface = IUnknown;

    virtual HRESULT ShutdownRequest(LPCWSTR reason) = 0;
};

inline constexpr IID IID_IOPCCommon = IOPCCommon::kIid;
inline constexpr IID IID_IOPCShutdown = IOPCShutdown::kIid;
