// IEnumString, IEnumUnknown and the one enumerator template that implements every
// enumeration interface of the server: a snapshot of items shared between clones, a
// position, and a copy rule that hands each item out as the interface demands (strings from
// the task allocator, interface pointers with a new reference).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/com/taskalloc.h"

struct IEnumString : IUnknown {
    static constexpr IID kIid = MakeGuid("00000101-0000-0000-C000-000000000046");
    using BaseInterface = IUnknown;
    using ItemType = LPOLESTR;

    virtual HRESULT Next(ULONG count, LPOLESTR* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumString** clone) = 0;
};

struct IEnumUnknown : IUnknown {
    static constexpr IID kIid = MakeGuid("00000100-0000-0000-C000-000000000046");
    using BaseInterface = IUnknown;
    using ItemType = IUnknown*;

    virtual HRESULT Next(ULONG count, IUnknown** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumUnknown** clone) = 0;
};

// Copy rules: how a stored item becomes an out item, and how a handed-out item is undone
// when a later copy in the same Next call fails.
struct StringEnumTraits {
    using Stored = std::u16string;
    static HRESULT Copy(LPOLESTR& out, const Stored& item) noexcept {
        out = CoTaskMemDuplicateString(item.data(), item.size());
        return out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    static void Destroy(LPOLESTR& out) noexcept {
        CoTaskMemFree(out);
        out = nullptr;
    }
};

template <class Interface>
struct InterfaceEnumTraits {
    using Stored = ComPtr<Interface>;
    static HRESULT Copy(Interface*& out, const Stored& item) noexcept { return item.CopyTo(&out); }
    static void Destroy(Interface*& out) noexcept {
        if (out != nullptr) out->Release();
        out = nullptr;
    }
};

template <class EnumInterface, class Traits>
class ComEnumerator final : public ComObject<ComEnumerator<EnumInterface, Traits>, EnumInterface> {
public:
    using Item = typename EnumInterface::ItemType;
    using Stored = typename Traits::Stored;
    using Items = std::vector<Stored>;

    explicit ComEnumerator(std::shared_ptr<const Items> items, std::size_t position = 0)
        : items_(std::move(items)), position_(position) {}

    // Makes an enumerator over a snapshot of `items`.
    static HRESULT Create(Items items, EnumInterface** out) noexcept {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        try {
            auto shared = std::make_shared<const Items>(std::move(items));
            ComPtr<ComEnumerator> enumerator;
            const HRESULT hr = MakeComObject(enumerator, std::move(shared));
            if (FAILED(hr)) return hr;
            *out = enumerator.Detach();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT Next(ULONG count, Item* items, ULONG* fetched) override {
        if (fetched != nullptr) *fetched = 0;
        if (items == nullptr) return E_POINTER;
        // The platform's rule: without a place for the count only one item may be asked for.
        if (fetched == nullptr && count != 1) return E_POINTER;
        ULONG done = 0;
        while (done < count && position_ < items_->size()) {
            const HRESULT hr = Traits::Copy(items[done], (*items_)[position_]);
            if (FAILED(hr)) {
                for (ULONG i = 0; i < done; ++i) Traits::Destroy(items[i]);
                return hr;
            }
            ++done;
            ++position_;
        }
        if (fetched != nullptr) *fetched = done;
        return done == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        const std::size_t left = items_->size() - position_;
        if (count > left) {
            position_ = items_->size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }

    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }

    HRESULT Clone(EnumInterface** clone) override {
        if (clone == nullptr) return E_POINTER;
        *clone = nullptr;
        ComPtr<ComEnumerator> copy;
        const HRESULT hr = MakeComObject(copy, items_, position_);
        if (FAILED(hr)) return hr;
        *clone = copy.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<const Items> items_;
    std::size_t position_;
};

using StringEnumerator = ComEnumerator<IEnumString, StringEnumTraits>;
using UnknownEnumerator = ComEnumerator<IEnumUnknown, InterfaceEnumTraits<IUnknown>>;
