// IEnumOPCItemAttributes over a snapshot of a group's items, taken when the enumerator is
// made. Every method counts its call. Next hands out an array from the task allocator whose
// strings and EU information belong to the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "opc/opcda.h"
#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

class CounterBlock;

struct ItemAttributesRecord {
    std::u16string itemId;
    BOOL active = FALSE;
    OPCHANDLE clientHandle = 0;
    OPCHANDLE serverHandle = 0;
    DWORD accessRights = 0;
    VARTYPE requestedType = VT_EMPTY;
    VARTYPE canonicalType = VT_EMPTY;
    OPCEUTYPE euType = OPC_NOENUM;
    Variant euInfo;
};

class COPCItemEnumerator final : public ComObject<COPCItemEnumerator, IEnumOPCItemAttributes> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    using Records = std::shared_ptr<const std::vector<ItemAttributesRecord>>;

    // `keepAlive` holds whatever owns the counter block (the host) for the enumerator's life.
    COPCItemEnumerator(Records records, CounterBlock* counters, ComPtr<IUnknown> keepAlive, std::size_t position = 0);

    HRESULT Next(ULONG count, OPCITEMATTRIBUTES** items, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumOPCItemAttributes** clone) override;

private:
    ~COPCItemEnumerator() override = default;
    void Count(DWORD id);

    const Records records_;
    CounterBlock* const counters_;
    const ComPtr<IUnknown> keepAlive_;
    // Clients may share an enumerator between threads.
    CriticalSection lock_;
    std::size_t position_;
};

// Frees what one OPCITEMATTRIBUTES holds (strings, blob, EU information); not the struct.
void ClearItemAttributes(OPCITEMATTRIBUTES& attributes) noexcept;
