// A foreground subscriber at a fixed rate, as a DA subscription of an active group is to a tag:
// `Derived` says what it does with an update (OnUpdate); tag events are taken and dropped.
#pragma once

#include "platform/com/comobject.h"
#include "tagcache/tag_interfaces.h"

namespace test_support {

template <class Derived>
class ForegroundSubscriber : public ComObject<Derived, ITagSubscriber> {
public:
    // The subscriber belongs to the test or benchmark, not to the server's module.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit ForegroundSubscriber(DWORD rateMs) : rateMs_(rateMs) {}

    HRESULT GetRate(DWORD* milliseconds) override {
        *milliseconds = rateMs_;
        return S_OK;
    }
    HRESULT IsForeground(BOOL* foreground) override {
        *foreground = TRUE;
        return S_OK;
    }
    HRESULT IsBackground(BOOL* background) override {
        *background = FALSE;
        return S_OK;
    }
    HRESULT OnTagEvent(DWORD) override { return S_OK; }

private:
    const DWORD rateMs_;
};

}  // namespace test_support
