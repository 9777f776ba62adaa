// The driver's side of the read and write operations, as the PLC tag sees it: every tag
// registers the register range of its item per memory area, and later takes its words or bits
// out of the results of a read (ReadWords / ReadBits) or stores them into the request blocks of
// a write (WriteWords / WriteBits). The operation classes (plc_operations.h) implement them next
// to the tag cache's own operation interfaces; a tag gets them with QueryInterface on the
// IReadOperation / IWriteOperation it is handed.
//
// And what the operations need of the scanner that owns them: the general task pool on which
// the per-device exchanges run (IPlcScannerServices; the transports come through the owner's
// ITransportProvider).
//
// Ranges: `count` addresses from `start` (words in word areas, bits in bit areas). Device
// interfaces are borrowed for the call. Buffers hold at least `count` values.
#pragma once

#include <functional>

#include "driver/plc_device.h"
#include "runtime/component_task_pool.h"
#include "platform/com/unknown.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

// Operations in slot order after QueryInterface, AddRef and Release (the registration slots the
// tags never used are left out). AddRangeN registers the addresses start .. start + count - 1 of
// area N for the device; duplicates collapse. E_POINTER for a null device.
struct IPlcReadOperation : IUnknown {
    static constexpr IID kIid = MakeGuid("2D6A91C4-7E35-4B08-A1F2-5C93E04B7D21");
    using BaseInterface = IUnknown;

    virtual HRESULT AddRange5(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange7(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange9(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange10(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange11(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange12(IPlcDevice* device, DWORD start, WORD count) = 0;
    // The bits of a bit area (each 0 or 1) and the words of a word area as the last execution
    // left them. Timestamp: the latest reception time of the blocks the range spans; quality:
    // the lowest of their qualities. A block on hold or with a transport error gives quality
    // 0x18 and no values, and the call still succeeds: the values are then not to be used.
    // E_FAIL when a block of the range has no result or its exchange brought no usable answer;
    // the quality then says why: 0x0C when the PLC refused with an end code, 0x18 otherwise
    // (no answer, connection closed, transport not opened, no result at all). E_INVALIDARG for
    // an area that is not of the kind asked for; E_POINTER for missing outs.
    virtual HRESULT ReadBits(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, ULONGLONG* timestamp,
                             WORD* quality, DWORD* bits) = 0;
    // Words of devices with the bit-reversal flag come bit-reversed back into place.
    virtual HRESULT ReadWords(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, ULONGLONG* timestamp,
                              WORD* quality, WORD* words) = 0;
    virtual HRESULT AddRange0(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange2(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange4(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange6(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange8(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange1(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange3(IPlcDevice* device, DWORD start, WORD count) = 0;

protected:
    ~IPlcReadOperation() = default;
};

struct IPlcWriteOperation : IUnknown {
    static constexpr IID kIid = MakeGuid("2D6A91C4-7E35-4B08-A1F2-5C93E04B7D22");
    using BaseInterface = IUnknown;

    virtual HRESULT AddRange5(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange7(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange9(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange10(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange11(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange12(IPlcDevice* device, DWORD start, WORD count) = 0;
    // Store values into the request blocks of the write plan, covering the range block by block
    // (bits: non-zero sets, zero clears). A zero count does nothing. E_FAIL when an address of
    // the range lies in no planned block (the tag did not register it, or its block could not
    // be planned) or a value would fall outside its request.
    virtual HRESULT WriteBits(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const DWORD* bits) = 0;
    // Words for a device with the bit-reversal flag are stored bit-reversed, as ReadWords undoes.
    virtual HRESULT WriteWords(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const WORD* words) = 0;
    virtual HRESULT AddRange0(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange2(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange4(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange6(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange8(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange1(IPlcDevice* device, DWORD start, WORD count) = 0;
    virtual HRESULT AddRange3(IPlcDevice* device, DWORD start, WORD count) = 0;
    // The operation's copy of the cache update flag (the same as IWriteOperation's).
    virtual HRESULT SetAutoUpdateCache(DWORD flag) = 0;

protected:
    ~IPlcWriteOperation() = default;
};

// Registers a range with the AddRange of its area. E_INVALIDARG for an area outside 0..12.
template <class Operation>
HRESULT AddRangeOfArea(Operation& operation, LONG areaCode, IPlcDevice* device, DWORD start, WORD count) {
    switch (areaCode) {
        case 0: return operation.AddRange0(device, start, count);
        case 1: return operation.AddRange1(device, start, count);
        case 2: return operation.AddRange2(device, start, count);
        case 3: return operation.AddRange3(device, start, count);
        case 4: return operation.AddRange4(device, start, count);
        case 5: return operation.AddRange5(device, start, count);
        case 6: return operation.AddRange6(device, start, count);
        case 7: return operation.AddRange7(device, start, count);
        case 8: return operation.AddRange8(device, start, count);
        case 9: return operation.AddRange9(device, start, count);
        case 10: return operation.AddRange10(device, start, count);
        case 11: return operation.AddRange11(device, start, count);
        case 12: return operation.AddRange12(device, start, count);
        default: return E_INVALIDARG;
    }
}

// What the driver's operations ask of their owner besides its ITransportProvider: the pool on
// which one task per device runs the exchanges of an execution, and each device's own order
// in which a channel's scans are carried out. The scanner implements it.
struct IPlcScannerServices : IUnknown {
    static constexpr IID kIid = MakeGuid("2D6A91C4-7E35-4B08-A1F2-5C93E04B7D23");
    using BaseInterface = IUnknown;

    // The general task pool, borrowed: valid while the scanner runs (the host destroys its
    // pools only after the scanner's Shutdown). E_UNEXPECTED (and null) when none is set.
    virtual HRESULT GetGeneralTaskPool(ComponentTaskPool** pool) = 0;
    // Queues `work` in the device's own order (one thread per device, no pool): it runs
    // after the device's work handed over before it and before the work handed over after.
    // S_OK when queued; a failure destroys the work unrun before returning.
    virtual HRESULT RunInDeviceOrder(IPlcDevice* device, std::function<void()> work) = 0;

protected:
    ~IPlcScannerServices() = default;
};
