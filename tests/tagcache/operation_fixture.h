// Stand-ins for the read and write operation tests: a tag that plays the device, the DA
// group's request source and items, a subscriber, and the event server behind the owner.
// Tags are real COPCTag objects on leaves of a small tree.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addrspace/address_space_server.h"
#include "platform/com/comobject.h"
#include "platform/win32/time.h"
#include "tagcache/opc_tag.h"
#include "tagcache/read_operation.h"
#include "tagcache/write_operation.h"
#include "tests/addrspace/tree_fixture.h"
#include "tests/support/request_fakes.h"

namespace operation_test {

// A tag whose device answers as the test scripts it. The tag's own source rules run first, as
// the driver's tag runs them, so fixed values and the tag's own properties never reach here.
class ScriptedTag : public COPCTag {
public:
    HRESULT CheckNodeVersion() override { return nodeVersionResult; }
    HRESULT GetAccessRights(DWORD property, DWORD* rights) override {
        if (FAILED(rightsResult)) return rightsResult;
        return COPCTag::GetAccessRights(property, rights);
    }

    HRESULT AddToReadOperation(IReadOperation* operation, DWORD count, const DWORD* properties) override {
        registeredReadOperation = operation;
        registeredProperties.assign(properties, properties + count);
        return registrationResult;
    }
    HRESULT AddToWriteOperation(IWriteOperation* operation, DWORD count, const DWORD* properties) override {
        registeredWriteOperation = operation;
        registeredProperties.assign(properties, properties + count);
        return registrationResult;
    }

    HRESULT ReadDeviceValue(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                            VARIANT* value) override {
        const HRESULT hr = COPCTag::ReadDeviceValue(operation, property, timestamp, quality, value);
        if (hr != OPC_E_INVALID_PID) return hr;
        ++deviceReads;
        *timestamp = readTimestamp;
        *quality = readQuality;
        if (SUCCEEDED(readResult)) VariantCopy(value, &readValue);
        return readResult;
    }

    HRESULT WriteDeviceValue(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                             const VARIANT* value) override {
        const HRESULT hr = COPCTag::WriteDeviceValue(operation, property, timestamp, quality, value);
        if (hr != OPC_E_INVALID_PID) return hr;
        deviceWrites.emplace_back(*value);
        if (switchOffCacheUpdate) operation->SetAutoUpdateCache(0);
        return writeResult;
    }

    // Device script.
    HRESULT readResult = S_OK;
    WORD readQuality = kQualityGood;
    ULONGLONG readTimestamp = 0;
    Variant readValue;
    HRESULT writeResult = S_OK;
    bool switchOffCacheUpdate = false;
    HRESULT nodeVersionResult = S_OK;
    HRESULT rightsResult = S_OK;
    HRESULT registrationResult = S_OK;

    // What happened.
    int deviceReads = 0;
    std::vector<Variant> deviceWrites;
    IReadOperation* registeredReadOperation = nullptr;
    IWriteOperation* registeredWriteOperation = nullptr;
    std::vector<DWORD> registeredProperties;
};

using test_support::FakeRequestItem;

// A DA group resolving the requests of one call: request i is entry i.
class FakeRequestSource final : public ComObject<FakeRequestSource, IRequestSource> {
public:
    struct Entry {
        HRESULT resolution = S_OK;
        DWORD word = 0;
        ComPtr<FakeRequestItem> item;
    };

    void Add(COPCTag* tag, VARTYPE requested = VT_EMPTY, DWORD property = 0, DWORD word = 0) {
        ComPtr<FakeRequestItem> item;
        ASSERT_EQ(MakeComObject(item, tag, requested, property), S_OK);
        entries.push_back({S_OK, word, item});
    }
    void AddUnresolvable(HRESULT failure) { entries.push_back({failure, 0, nullptr}); }
    DWORD Count() const { return static_cast<DWORD>(entries.size()); }

    HRESULT ResolveRequest(DWORD, const DWORD*, const void*, DWORD index, DWORD* requestWord,
                           IRequestItem** item) override {
        if (index >= entries.size()) return E_INVALIDARG;
        const Entry& entry = entries[index];
        if (FAILED(entry.resolution)) return entry.resolution;
        *requestWord = entry.word;
        return ComPtr<IRequestItem>(entry.item).CopyTo(item);
    }
    HRESULT GetRequestFlags(DWORD* flags) override {
        *flags = requestFlags;
        return S_OK;
    }

    std::vector<Entry> entries;
    DWORD requestFlags = 0;
};

// The scanner as the owner of an operation: records what write tracking raises.
class RecordingEvents final : public ComObject<RecordingEvents, IEventGeneration> {
public:
    struct Event {
        bool tracking;
        std::u16string source;
        std::u16string message;
        DWORD severity;
        DWORD category;
        std::u16string actor;
    };

    HRESULT GenerateSimpleEvent(std::u16string_view source, ULONGLONG, std::u16string_view message, DWORD severity,
                                DWORD category) override {
        events.push_back({false, std::u16string(source), std::u16string(message), severity, category, u""});
        return S_OK;
    }
    HRESULT GenerateTrackingEvent(std::u16string_view source, ULONGLONG, std::u16string_view message,
                                  DWORD severity, DWORD category, std::u16string_view actorId) override {
        events.push_back(
            {true, std::u16string(source), std::u16string(message), severity, category, std::u16string(actorId)});
        return S_OK;
    }

    std::vector<Event> events;
};

// A DA subscription object: keeps every record the tag hands it.
class RecordingSubscriber final : public ComObject<RecordingSubscriber, ITagSubscriber> {
public:
    struct Update {
        DWORD property;
        HRESULT error;
        ULONGLONG updateTime;
        ULONGLONG timestamp;
        WORD quality;
        Variant value;
    };

    HRESULT GetRate(DWORD* milliseconds) override {
        *milliseconds = 1000;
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
    HRESULT OnUpdate(DWORD property, HRESULT error, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                     const VARIANT* value) override {
        updates.push_back({property, error, updateTime, timestamp, quality, Variant(*value)});
        return S_OK;
    }
    HRESULT OnTagEvent(DWORD) override { return S_OK; }

    std::vector<Update> updates;
};

using test_support::CacheRecord;
using test_support::ReadCacheOf;

// A small tree with data items under "Plant", and tags made on them as the tag factory makes
// them (leaf, node path, item identifier).
class OperationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = MakeServer();
        ASSERT_TRUE(server_);
        plant_ = AddBranch(*server_, *server_->Root(), u"Plant");
    }

    ComPtr<ScriptedTag> MakeTag(std::u16string_view name, VARTYPE canonicalType = VT_R8,
                                VARTYPE deviceType = VT_R8, DWORD rights = kNodeReadable | kNodeWriteable) {
        ComPtr<COPCMemoryLeaf> leaf = AddLeaf(*server_, *plant_, name, 0, canonicalType, rights);
        leaf->SetDataTypes(canonicalType, deviceType);
        const std::u16string itemId = u"Plant." + std::u16string(name);
        ComPtr<COPCMemoryLeaf> resolved;
        NodePath path;
        EXPECT_EQ(server_->ResolveLeaf(itemId, resolved, &path), S_OK);
        ComPtr<ScriptedTag> tag;
        EXPECT_EQ(MakeComObject(tag), S_OK);
        EXPECT_EQ(tag->SetNode(static_cast<ILeafData*>(leaf.Get()), path, 0), S_OK);
        EXPECT_EQ(tag->SetItemID(itemId), S_OK);
        EXPECT_EQ(tag->SetItemDataID(itemId), S_OK);
        EXPECT_EQ(tag->Initialize(), S_OK);
        return tag;
    }

    ComPtr<COPCAddressSpaceServer> server_;
    ComPtr<COPCMemoryBranch> plant_;
};

}  // namespace operation_test
