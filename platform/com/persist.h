// IPersist and IPersistFile: how the server's configuration root is told to load its file.
#pragma once

#include "platform/com/unknown.h"

struct IPersist : IUnknown {
    static constexpr IID kIid = MakeGuid("0000010C-0000-0000-C000-000000000046");
    using BaseInterface = IUnknown;

    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

// Access modes of Load (the low bits of the platform's storage modes).
inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_READWRITE = 0x2;

struct IPersistFile : IPersist {
    static constexpr IID kIid = MakeGuid("0000010B-0000-0000-C000-000000000046");
    using BaseInterface = IPersist;

    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;
    virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;
    virtual HRESULT SaveCompleted(LPCOLESTR fileName) = 0;
    // The name comes from the task allocator; the caller frees it.
    virtual HRESULT GetCurFile(LPOLESTR* fileName) = 0;
};
