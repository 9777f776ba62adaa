/*
 * Serves the stored row: values go out as copies, while the three references share one helper that
 * settles their null handling and result codes.
 */
#include "config/data_item_definition.h"

#include <new>

HRESULT DataItemDefinition::GetColumns(DataItemColumns* columns) {
    if (columns == nullptr) return E_POINTER;
    // The columns hold two strings, so copying can allocate and throw; after a failure the
    // caller's struct may be partly overwritten.
    try {
        *columns = columns_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT DataItemDefinition::GetLayout(DataItemLayout* layout) {
    if (layout == nullptr) return E_POINTER;
    *layout = layout_;
    return S_OK;
}

namespace {
template <class Interface>
HRESULT HandOut(const ComPtr<Interface>& held, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // S_FALSE passes SUCCEEDED, so a caller must also test the pointer.
    if (!held) return S_FALSE;
    return held.CopyTo(out);
}
}  // namespace

HRESULT DataItemDefinition::GetDigitalAlarm(IDigitalAlarmDefinition** definition) {
    return HandOut(digitalAlarm_, definition);
}

HRESULT DataItemDefinition::GetLimitAlarm(ILimitAlarmDefinition** definition) {
    return HandOut(limitAlarm_, definition);
}

HRESULT DataItemDefinition::GetDevice(IDeviceNodeData** device) {
    return HandOut(device_, device);
}
