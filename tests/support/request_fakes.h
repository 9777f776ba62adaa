// What the tag cache's operations and tags meet of the DA side, for tests that stand in for it:
// a DA item naming its tag, requested type and property, and a tag's cached record.
#pragma once

#include <gtest/gtest.h>

#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "tagcache/opc_tag.h"
#include "tagcache/tag_interfaces.h"

namespace test_support {

// A DA item as an operation sees it.
class FakeRequestItem final : public ComObject<FakeRequestItem, IRequestItem> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit FakeRequestItem(COPCTag* tag, VARTYPE requested = VT_EMPTY, DWORD property = 0)
        : tag_(tag), requested_(requested), property_(property) {}

    HRESULT GetTag(COPCTag** tag) override { return tag_.CopyTo(tag); }
    HRESULT GetRequestedType(VARTYPE* type) override {
        *type = requested_;
        return S_OK;
    }
    HRESULT GetProperty(DWORD* property) override {
        *property = property_;
        return S_OK;
    }

private:
    ComPtr<COPCTag> tag_;
    VARTYPE requested_;
    DWORD property_;
};

// The cached record of a property as ReadCache answers it.
struct CacheRecord {
    ULONGLONG updateTime = 0;
    ULONGLONG timestamp = 0;
    WORD quality = 0xFFFF;
    Variant value;
    HRESULT error = S_OK;
};

inline CacheRecord ReadCacheOf(COPCTag& tag, DWORD property = 0) {
    CacheRecord record;
    EXPECT_EQ(tag.ReadCache(property, &record.updateTime, &record.timestamp, &record.quality, &record.value,
                            &record.error),
              S_OK);
    return record;
}

}  // namespace test_support
