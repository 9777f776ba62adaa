// Memory that runs out while a client's call makes an object: the call answers E_OUTOFMEMORY
// (or the item carries it), and the process-wide out-of-memory count rises, from which the
// server status reports the failed state. The count is never reset, so each case looks at
// whether it rose.
#include <functional>

#include <gtest/gtest.h>

#include "addrspace/enum_item_id.h"
#include "opcda/async_request.h"
#include "opcda/item_enumerator.h"
#include "opcda/opc_group.h"
#include "opcda/opc_item.h"
#include "opcda/opc_server.h"
#include "opcda/subscription_group.h"
#include "runtime/out_of_memory.h"
#include "tagcache/device_tag.h"
#include "tests/opcda/da_fixture.h"
#include "tests/support/failing_allocation.h"

using namespace da_test;
using test_support::FailingAllocation;

namespace {

// What a case works on: a server with a group that holds one item, made before memory fails.
struct Client {
    // Only a reference: the environment is declared before the Client in the test body, so it is
    // destroyed after the server and group held here.
    DAEnvironment& environment;
    ComPtr<IOPCServer> server;
    TestGroup group;
    OPCHANDLE item = 0;
    // What a case made before memory fails (an object whose clone is to fail).
    ComPtr<IUnknown> made;
};

// One row of the table: the call to make and the size of the object whose allocation is to fail in
// it. Two rows may share a call and differ in size alone, which moves the failure to another
// object made by the same call.
struct CreationCase {
    // It also becomes the test's name suffix, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* label;
    std::size_t objectBytes;
    // The client's call; gives back what the client sees of the failure.
    std::function<HRESULT(Client&)> call;
    // Runs before memory fails; none when empty.
    std::function<HRESULT(Client&)> prepare = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CreationCase; without it a failed case would be printed as raw bytes.
void PrintTo(const CreationCase& c, std::ostream* out) { *out << c.label; }

class ObjectCreationOutOfMemory : public ::testing::TestWithParam<CreationCase> {};

TEST_P(ObjectCreationOutOfMemory, ReachesTheClientCounted) {
    DAEnvironment environment;
    // Aggregate initialisation follows the order of the fields in Client; the group and item are
    // filled in below, once the server is known to exist.
    Client client{environment, environment.MakeServer(), {}, 0, {}};
    ASSERT_TRUE(client.server);
    client.group = AddGroup(*client.server, u"G", 1000);
    ASSERT_TRUE(client.group.items);
    const AddedItems added = AddItems(*client.group.items, {kCounter});
    ASSERT_EQ(added.result, S_OK);
    client.item = added.Handle(0);
    // An empty std::function tests as false, so rows without a prepare step go straight on. The
    // step must give exactly S_OK; another success code such as S_FALSE stops the case too.
    if (GetParam().prepare) {
        ASSERT_EQ(GetParam().prepare(client), S_OK);
    }

    // Taken after all the setup, so that only a rise during the failing call can satisfy the last
    // check.
    const ULONG before = OutOfMemoryCount();
    HRESULT seen = S_OK;
    {
        // The block confines the failure to the client's call: the guard is gone before the
        // results are compared and the client's objects are released.
        FailingAllocation failing(GetParam().objectBytes);
        seen = GetParam().call(client);
        // Asked while the guard still exists. Without this check, a row whose call never allocates
        // that size would be judged on a failure that was not provoked.
        ASSERT_TRUE(failing.Happened()) << "the call made no object of that size";
    }
    EXPECT_EQ(seen, E_OUTOFMEMORY);
    // A rise is enough; the count need not go up by exactly one.
    EXPECT_GT(OutOfMemoryCount(), before);
}

// Returns the server's own answer unchanged. The name must differ from "G", the group already on
// this server, since a duplicate name would be refused for that reason instead of for memory.
HRESULT AddGroupNamed(Client& client, const char16_t* name) {
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> group;
    return client.server->AddGroup(name, TRUE, 1000, 1, nullptr, nullptr, 0, &handle, &revised, IOPCItemMgt::kIid,
                                   group.ReleaseAndGetAddressOf());
}

HRESULT AddOneItem(Client& client, const char16_t* itemId) {
    // A new group, so that the item's tag is made anew as well.
    TestGroup group = AddGroup(*client.server, u"", 1000);
    // This helper runs while memory is failing, so the group itself could be missing. E_UNEXPECTED
    // keeps that from passing as the expected E_OUTOFMEMORY.
    if (!group.items) return E_UNEXPECTED;
    const AddedItems added = AddItems(*group.items, {itemId});
    // A failed item does not fail the whole call: AddItems answers S_FALSE and puts the reason in
    // the item's error. With S_FALSE and the single error E_OUTOFMEMORY this returns
    // E_OUTOFMEMORY; in other cases the call's result stands.
    return added.result == S_FALSE && added.errors.size() == 1 ? added.errors[0] : added.result;
}

// Shared by the enumerator row, where the browse itself has to fail, and by the clone row, where
// it has to succeed beforehand. The caller's pointer receives the enumerator.
HRESULT BrowseFlat(Client& client, ComPtr<IEnumString>& names) {
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    const HRESULT hr = client.server.As(browse);
    if (FAILED(hr)) return hr;
    return browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf());
}

// Sizes come from sizeof, so they follow the classes when those change. The Group and
// GroupSubscription rows make the same AddGroup call and fail it at different objects. Both clone
// rows need a prepare step, because original and clone have the same size and the original must
// exist before that size fails.
INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectCreationOutOfMemory,
    ::testing::Values(
        CreationCase{"DAServer", sizeof(COPCServer),
                     [](Client& client) {
                         // This is a second server on the environment's connection; the one in the
                         // client was made before memory failed and plays no part.
                         ComPtr<IOPCServer> server;
                         return CreateDAServer(&client.environment.Connection(), IOPCServer::kIid,
                                               server.ReleaseAndGetVoidAddress());
                     }},
        CreationCase{"Group", sizeof(COPCGroup), [](Client& client) { return AddGroupNamed(client, u"Second"); }},
        CreationCase{"GroupSubscription", sizeof(COPCSubscriptionGroup),
                     [](Client& client) { return AddGroupNamed(client, u"Second"); }},
        CreationCase{"ClonedGroup", sizeof(COPCGroup),
                     [](Client& client) {
                         ComPtr<IUnknown> clone;
                         return client.group.state->CloneGroup(u"Clone", IOPCItemMgt::kIid,
                                                               clone.ReleaseAndGetAddressOf());
                     }},
        CreationCase{"Item", sizeof(COPCItem), [](Client& client) { return AddOneItem(client, kCounter); }},
        CreationCase{"ItemTag", sizeof(CDeviceTag), [](Client& client) { return AddOneItem(client, kFlag); }},
        CreationCase{"ItemEnumerator", sizeof(COPCItemEnumerator),
                     [](Client& client) {
                         ComPtr<IUnknown> enumerator;
                         return client.group.items->CreateEnumerator(IEnumOPCItemAttributes::kIid,
                                                                     enumerator.ReleaseAndGetAddressOf());
                     }},
        CreationCase{"ItemEnumeratorClone", sizeof(COPCItemEnumerator),
                     [](Client& client) {
                         ComPtr<IEnumOPCItemAttributes> enumerator;
                         // Only asks the prepared enumerator for another interface; the object to
                         // fail is the one Clone makes. A failed query is returned as it is and so
                         // shows up as a mismatch.
                         HRESULT hr = client.made.As(enumerator);
                         if (FAILED(hr)) return hr;
                         ComPtr<IEnumOPCItemAttributes> clone;
                         return enumerator->Clone(clone.ReleaseAndGetAddressOf());
                     },
                     [](Client& client) {
                         // The group already holds one item, so there is something to enumerate
                         // and the call can answer S_OK, as the prepare step requires.
                         return client.group.items->CreateEnumerator(IEnumOPCItemAttributes::kIid,
                                                                     client.made.ReleaseAndGetAddressOf());
                     }},
        CreationCase{"AsyncRead", sizeof(COPCAsyncRequest),
                     [](Client& client) {
                         DWORD cancelId = 0;
                         HRESULT* errors = nullptr;
                         const HRESULT hr = client.group.async->Read(1, &client.item, 1, &cancelId, &errors);
                         // The array starts as null and CoTaskMemFree accepts null, so this is
                         // right whether or not the failed read handed one out.
                         CoTaskMemFree(errors);
                         return hr;
                     }},
        CreationCase{"AsyncRefresh", sizeof(COPCAsyncRequest),
                     [](Client& client) {
                         DWORD cancelId = 0;
                         return client.group.async->Refresh2(OPC_DS_CACHE, 1, &cancelId);
                     }},
        CreationCase{"ItemIdEnumerator", sizeof(COPCEnumItemID),
                     [](Client& client) {
                         ComPtr<IEnumString> names;
                         return BrowseFlat(client, names);
                     }},
        CreationCase{"ItemIdEnumeratorClone", sizeof(COPCEnumItemID),
                     [](Client& client) {
                         ComPtr<IEnumString> names;
                         HRESULT hr = client.made.As(names);
                         if (FAILED(hr)) return hr;
                         ComPtr<IEnumString> clone;
                         return names->Clone(clone.ReleaseAndGetAddressOf());
                     },
                     [](Client& client) {
                         ComPtr<IEnumString> names;
                         const HRESULT hr = BrowseFlat(client, names);
                         // The local pointer ends with this lambda, so the enumerator is kept in
                         // the client until the call clones it.
                         client.made = ComPtr<IUnknown>(names.Get());
                         return hr;
                     }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
