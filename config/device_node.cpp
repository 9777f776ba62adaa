/*
 * Reports every outcome as an HRESULT, handing out a copy of the row or a counted reference.
 */
#include "config/device_node.h"

#include <new>

HRESULT DeviceNodeData::GetColumns(DeviceColumns* columns) {
    if (columns == nullptr) return E_POINTER;
    // Copying the two strings may allocate; on failure the output may be partly assigned.
    try {
        *columns = columns_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT DeviceNodeData::GetParameterSet(IDeviceParameterSet** parameterSet) {
    if (parameterSet == nullptr) return E_POINTER;
    *parameterSet = nullptr;
    if (!parameterSet_) return E_FAIL;
    return parameterSet_.CopyTo(parameterSet);
}
