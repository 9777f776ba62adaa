// The diagnostic counters published as items of the address space, so that any OPC DA client
// can read or subscribe to them like process values and reset them with one write.
//
//   __Counters                        CounterBranch (rights rule below)
//     _ClearCounters                  233, write-only: writing any value clears every counter
//     _CountersClearedDateTime        234, the cleared time as a local OLE date (VT_R8)
//     OPC_AE_calls, OPC_DA_calls, Performance_counters, Internal_counters, CPP_object_counters
//       <one leaf per counter, in identifier order>       readable, VT_I4
//
// A counter leaf carries its value the way a simulated item does: its data source
// (CounterValueSource) answers the value property when the tag asks it before the device, so
// a device read takes the value from the block at that moment, and cache reads and
// subscriptions see the value of the last such read. Writing the value property of
// "_ClearCounters" reaches the source and clears the block; the other leaves are read-only,
// and the tag refuses writes to them (and reads of "_ClearCounters") by their access rights.
//
// The rights rule of "__Counters": it stores the ShowCounters setting, and while that is 0 it
// adds the readable bit to the rights word it reports (0x80000003 instead of the generic
// 0x80000002). The branch is not hidden either way: browsing shows it, and every item
// resolves by its identifier, e.g. "__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup".
//
// Lifetime: the leaves and their sources point at the counter block without owning it. The
// server host owns the block and the address space alike and lets the block go last, after
// the scanner has dropped every tag and the tree is detached.
#pragma once

#include "addrspace/address_space_server.h"
#include "addrspace/data_source.h"
#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "diagnostics/counter_block.h"
#include "runtime/server_settings.h"
#include "platform/com/comobject.h"

// The value of one counter as a data source (property 0 only; anything else is not served).
class CounterValueSource final : public ComObject<CounterValueSource, IDataSource> {
public:
    // Held by a node, which keeps no module lock either.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    CounterValueSource(CounterBlock& block, DWORD id) noexcept : block_(block), id_(id) {}

    // The counter as VT_I4 (234: the cleared time as VT_R8), timestamp now (UTC), quality
    // good. The block's error when it cannot give the value; OPC_E_BADRIGHTS for the
    // write-only "_ClearCounters".
    HRESULT ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) override;
    // "_ClearCounters": any value clears the whole block, S_OK. Any other counter:
    // OPC_E_BADRIGHTS.
    HRESULT WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) override;

    DWORD Id() const noexcept { return id_; }

private:
    CounterBlock& block_;
    const DWORD id_;
};

// A leaf that publishes one counter: named after it, with its rights and types, and its
// CounterValueSource as data source.
class CounterLeaf : public COPCMemoryLeaf {
public:
    explicit CounterLeaf(DWORD id) noexcept : id_(id) {}

    DWORD Id() const noexcept { return id_; }

protected:
    ~CounterLeaf() override = default;

private:
    const DWORD id_;
};

// "__Counters": a branch that reports the readable bit as well while ShowCounters is 0.
class CounterBranch : public COPCMemoryBranch {
public:
    explicit CounterBranch(DWORD showCounters) noexcept : showCounters_(showCounters) {}

    DWORD ShowCounters() const noexcept { return showCounters_; }
    DWORD AccessRightsLocked() const noexcept override;

protected:
    ~CounterBranch() override = default;

private:
    const DWORD showCounters_;
};

// The two settings that decide the publication.
struct CounterPublication {
    DWORD createCounters = 0;  // 0: nothing is published
    DWORD showCounters = 0;    // handed to "__Counters"
};

// Builds "__Counters" under the server's root, as laid out above. S_FALSE and nothing built
// when CreateCounters is 0; S_OK when built. The first failure stops the build and is returned
// (for example OPC_E_DUPLICATENAME when the root already has a "__Counters" branch); what was
// added until then stays.
HRESULT BuildCounterBranch(COPCAddressSpaceServer& server, CounterBlock& block, CounterPublication publication);
// The same with CreateCounters and ShowCounters as the host's settings have them.
HRESULT BuildCounterBranch(COPCAddressSpaceServer& server, CounterBlock& block, const ServerSettings& settings);
