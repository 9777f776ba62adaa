/*
 * Keeps one item property's fields behind the address-space lock: getters copy a field out under
 * the read lock, and setters replace it under the write lock. Nothing handed out by the locking
 * getters refers to the object's own storage, so a result stays usable after the lock is gone.
 * SetValue changes value and data type together, while SetDataType changes the type alone and
 * converts nothing.
 */
#include "addrspace/opc_property.h"

#include <new>

#include "addrspace/address_space_lock.h"
#include "platform/com/taskalloc.h"

namespace {
// The copy comes from the task allocator, so the caller frees it. Callers hold the lock here
// because `text` views the live member.
HRESULT CopyOut(std::u16string_view text, LPOLESTR* out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = CoTaskMemDuplicateString(text.data(), text.size());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

COPCProperty::COPCProperty(DWORD propertyId, std::u16string name, std::u16string description, const VARIANT& value)
    : propertyId_(propertyId), name_(std::move(name)), description_(std::move(description)), dataType_(value.vt),
      value_(value) {}

HRESULT COPCProperty::GetPropertyID(DWORD* property) {
    if (property == nullptr) return E_POINTER;
    CReadLock lock;
    *property = propertyId_;
    return S_OK;
}

HRESULT COPCProperty::GetName(LPOLESTR* name) {
    CReadLock lock;
    return CopyOut(name_, name);
}

HRESULT COPCProperty::GetDescription(LPOLESTR* description) {
    CReadLock lock;
    return CopyOut(description_, description);
}

HRESULT COPCProperty::GetDataType(VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    CReadLock lock;
    *type = dataType_;
    return S_OK;
}

HRESULT COPCProperty::GetAccessRights(DWORD* rights) {
    if (rights == nullptr) return E_POINTER;
    CReadLock lock;
    *rights = accessRights_;
    return S_OK;
}

HRESULT COPCProperty::GetValue(VARIANT* value) {
    CReadLock lock;
    return CopyValueLocked(value);
}

// Takes no lock itself. VariantCopy clears the destination first, so `value` must already be an
// initialised VARIANT.
HRESULT COPCProperty::CopyValueLocked(VARIANT* value) const {
    if (value == nullptr) return E_POINTER;
    return VariantCopy(value, &value_);
}

DWORD COPCProperty::PropertyId() const {
    CReadLock lock;
    return propertyId_;
}

void COPCProperty::SetPropertyId(DWORD propertyId) {
    CWriteLock lock;
    propertyId_ = propertyId;
}

std::u16string COPCProperty::Name() const {
    CReadLock lock;
    return name_;
}

void COPCProperty::SetName(std::u16string name) {
    CWriteLock lock;
    // The old text leaves in the parameter and is freed only after the lock is released.
    name_.swap(name);
}

std::u16string COPCProperty::Description() const {
    CReadLock lock;
    return description_;
}

void COPCProperty::SetDescription(std::u16string description) {
    CWriteLock lock;
    description_.swap(description);
}

VARTYPE COPCProperty::DataType() const {
    CReadLock lock;
    return dataType_;
}

void COPCProperty::SetDataType(VARTYPE type) {
    CWriteLock lock;
    dataType_ = type;
}

DWORD COPCProperty::AccessRights() const {
    CReadLock lock;
    return accessRights_;
}

void COPCProperty::SetAccessRights(DWORD rights) {
    CWriteLock lock;
    accessRights_ = rights;
}

HRESULT COPCProperty::SetValue(const VARIANT& value) {
    // Copied before locking, so a failed copy leaves the property untouched and no reader waits
    // for the allocation.
    Variant copy;
    const HRESULT hr = copy.CopyFrom(value);
    if (FAILED(hr)) return hr;
    CWriteLock lock;
    value_ = std::move(copy);
    // Read from value_, since `copy` has been moved from.
    dataType_ = value_.vt;
    return S_OK;
}
