// Running a block plan against the PLCs: one task per device, so that different PLCs are served
// in parallel (the calling thread, which would only wait, serves the last device itself; every
// other device is a task in its own device order when one is given, else on the general pool),
// and within a device one exchange per block in plan order, each under the device's link
// monitor and its transport's lock.
//
// Results: a block whose execution failed leaves no result (its tags read as failed); a device
// on hold gets OnHold results without traffic; a transport error gives a TransportError result
// with the transport's status; otherwise the answer's data become the result's data.
#pragma once

#include <functional>

#include "driver/block_result.h"
#include "driver/device_block_table.h"
#include "driver/plc_device.h"
#include "driver/plc_transport.h"
#include "driver/transport_provider.h"
#include "runtime/component_task_pool.h"

// Runs every device of `plan` and leaves what they gave in `results` (emptied first, with the
// plan's mode). S_OK when every device task could be scheduled, S_FALSE when one could not (that
// device then has no results); E_OUTOFMEMORY when the execution could not even be set up.
// An empty plan returns S_OK at once, scheduling nothing.
//
// Returns only when every device task has finished or been dropped: each task signals its end
// when the pool lets go of it, whether it ran, could not be scheduled, or was dropped by a stop
// of the pool, so the wait always ends. The device tasks write into `plan` (a write block's
// working request) and `results`; the caller must not touch either until the call returns.
// A plan of one device runs wholly on the calling thread. With more devices the caller must not
// be a task of `generalPool` itself unless the pool has a worker to spare: the other device tasks
// need a worker while the caller waits.
//
// With `deviceOrder`, the devices that the caller does not serve itself go to their own order
// (deviceOrder(device, work) queues `work` there, or fails and destroys it) instead of the
// general pool, so that a slow or silent PLC holds its own thread, never a general worker that
// the other PLCs' executions and the scanner's housekeeping need; a device its order refuses
// goes to the pool as without it.
using DeviceOrder = std::function<HRESULT(IPlcDevice* device, std::function<void()> work)>;
HRESULT ExecuteAll(DeviceBlockTable& plan, ITransportProvider& provider, ComponentTaskPool& generalPool,
                   DeviceResultTable& results, const DeviceOrder* deviceOrder = nullptr);

// Runs one device's blocks on its transport, in plan order, into `results` (the device's
// result list: device and mode set, one result per block whose execution did not fail).
// E_OUTOFMEMORY when the list cannot be made; otherwise what the last block returned, which
// callers do not use.
HRESULT ExecuteDeviceBlocks(DeviceBlockList& blocks, IPlcTransport& transport, ITransportProvider& provider,
                            DeviceResultList& results);

// One block's exchange. A failure code means no result; S_OK means `result` holds the outcome
// (Done with data or without, OnHold, or TransportError with the status).
HRESULT ExecuteBlock(Block& block, IPlcDevice& device, IPlcTransport& transport, ITransportProvider& provider,
                     BlockResult& result);
