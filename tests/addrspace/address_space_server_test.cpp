// The address-space server: the build hook behind IPersistFile, the tag hook, property item
// identifiers, node classes, and concurrent readers.
#include <thread>

#include <gtest/gtest.h>

#include "addrspace/address_space_lock.h"
#include "tests/addrspace/tree_fixture.h"

namespace {

class FakeLoader final : public ComObject<FakeLoader, IConfigurationLoader> {
public:
    HRESULT LoadConfiguration(COPCAddressSpaceServer& server, LPCOLESTR fileName, DWORD mode) override {
        ++calls;
        lastFile = fileName;
        lastMode = mode;
        // Sampled inside the call, because once Load has returned the lock state no longer tells
        // whether the build ran under it.
        rootLockHeld = server.RootLock().IsHeldByCurrentThread();
        ComPtr<COPCMemoryBranch> device;
        HRESULT hr = server.CreateBranch(u"Devices", device);
        if (FAILED(hr)) return hr;
        device->SetNodeName(u"PLC1");
        if (FAILED(hr = server.Root()->AddBranch(device.Get()))) return hr;
        // The branch is already in the tree when the preset result is returned, so S_FALSE stands
        // for a partial build that leaves usable nodes behind.
        return result;
    }

    int calls = 0;
    std::u16string lastFile;
    // STGM_READ is 0, so a start value of 0 would pass the mode check even if nothing had been
    // recorded.
    DWORD lastMode = 99;
    bool rootLockHeld = false;
    HRESULT result = S_OK;
};

class FakeTag final : public ComObject<FakeTag, IPersist> {
public:
    HRESULT GetClassID(CLSID* clsid) override {
        *clsid = GUID_NULL;
        return S_OK;
    }
};

// Copies the request into members while CreateTag is running, so the test can compare them after
// the call has returned.
class FakeTagFactory final : public ComObject<FakeTagFactory, ITagFactory> {
public:
    HRESULT CreateTagForLeaf(const TagCreationRequest& request, IUnknown** tag) override {
        // A plain pointer without a reference; the test's own pointer to the leaf keeps it alive
        // until the comparison.
        leaf = request.leaf;
        pathLength = request.nodePath.size();
        itemId = request.itemId;
        itemDataId = request.itemDataId;
        displayName = request.displayName;
        strictness = request.conversionStrictness;
        lockHeld = AddressSpaceLock().IsHeldByCurrentThread();
        // This pointer gives up its reference on return, so the caller's pointer needs the AddRef
        // below; without it the caller would receive a destroyed object.
        ComPtr<FakeTag> created;
        const HRESULT hr = MakeComObject(created);
        if (FAILED(hr)) return hr;
        *tag = created->Identity();
        (*tag)->AddRef();
        return S_OK;
    }

    COPCMemoryLeaf* leaf = nullptr;
    std::size_t pathLength = 0;
    std::u16string itemId, itemDataId, displayName;
    DWORD strictness = 0;
    // Starts at the failing value, so the check for false passes only if the factory was really
    // called and found the lock free.
    bool lockHeld = true;
};

TEST(AddressSpaceServerTest, LoadRunsTheLoaderUnderTheRootLockAndRemembersTheFile) {
    auto server = MakeServer();
    LPOLESTR file = nullptr;
    EXPECT_EQ(server->GetCurFile(&file), S_FALSE);
    EXPECT_EQ(TakeText(file), u"");
    EXPECT_EQ(server->Load(u"none.txt", STGM_READ), S_FALSE);  // no loader: nothing built

    ComPtr<FakeLoader> loader;
    ASSERT_EQ(MakeComObject(loader), S_OK);
    loader->result = S_FALSE;  // a build that stopped early
    server->SetConfigurationLoader(loader);
    EXPECT_EQ(server->Load(u"/etc/plant.txt", STGM_READ), S_FALSE);
    // Load also answers S_FALSE when there is no loader, so the call count is what separates a
    // partial build from no build.
    EXPECT_EQ(loader->calls, 1);
    EXPECT_EQ(loader->lastFile, u"/etc/plant.txt");
    EXPECT_EQ(loader->lastMode, STGM_READ);
    EXPECT_TRUE(loader->rootLockHeld);
    ASSERT_EQ(server->GetCurFile(&file), S_OK);
    EXPECT_EQ(TakeText(file), u"/etc/plant.txt");

    ComPtr<COPCMemoryNode> device;
    // The node name PLC1 forms the item identifier, while the label given at creation stays
    // Devices.
    ASSERT_EQ(server->ResolveItemID(u"PLC1", device), S_OK);
    EXPECT_EQ(device->Label(), u"Devices");
    EXPECT_EQ(device->Owner().Get(), server->Identity());

    EXPECT_EQ(server->IsDirty(), S_FALSE);
    EXPECT_EQ(server->Save(u"x", TRUE), E_NOTIMPL);
    CLSID clsid{};
    ASSERT_EQ(server->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, COPCAddressSpaceServer::kClsid);
    ComPtr<IPersistFile> persist;
    EXPECT_EQ(ComPtr<IUnknown>(server->Identity()).As(persist), S_OK);
}

TEST(AddressSpaceServerTest, CreateTagHandsTheFactoryTheLeafItsPathAndTheSettings) {
    // With case ignored, plc1.level below finds the node PLC1.Level.
    NamesCaseSensitiveScope rule(false);
    auto server = MakeServer();
    auto plc = AddBranch(*server, *server->Root(), u"PLC1");
    auto level = AddLeaf(*server, *plc, u"Level");
    ServerSettings settings;  // defaults: strictness 5
    ASSERT_EQ(server->Initialize(settings), S_OK);
    EXPECT_EQ(server->ConversionStrictness(), 5u);

    ComPtr<IUnknown> tag;
    EXPECT_EQ(server->CreateTag(u"plc1.level", u"", tag), E_FAIL);  // no factory yet
    ComPtr<FakeTagFactory> factory;
    ASSERT_EQ(MakeComObject(factory), S_OK);
    server->SetTagFactory(factory);
    ASSERT_EQ(server->CreateTag(u"plc1.level", u"data-1", tag), S_OK);
    EXPECT_TRUE(tag);
    EXPECT_EQ(factory->leaf, level.Get());
    // The path counts the root too: root, PLC1, Level.
    EXPECT_EQ(factory->pathLength, 3u);
    EXPECT_EQ(factory->itemId, u"PLC1.Level");  // composed from the tree, not the request's case
    EXPECT_EQ(factory->itemDataId, u"data-1");
    EXPECT_EQ(factory->displayName, u"Level");
    EXPECT_EQ(factory->strictness, 5u);
    // The factory runs with the address space lock free on its thread, so locks it takes itself
    // cannot end up nested inside that one.
    EXPECT_FALSE(factory->lockHeld);

    EXPECT_EQ(server->CreateTag(u"PLC1", u"", tag), E_FAIL);  // a branch carries no tag
    // The pointer still held the tag of the earlier success, so this shows that a failing call
    // clears it.
    EXPECT_FALSE(tag);
    EXPECT_EQ(server->CreateTag(u"PLC1.Nothing", u"", tag), OPC_E_UNKNOWNITEMID);
}

TEST(AddressSpaceServerTest, PropertyItemIdentifiers) {
    auto server = MakeServer();
    auto plc = AddBranch(*server, *server->Root(), u"PLC1");
    auto level = AddLeaf(*server, *plc, u"Level");
    ComPtr<COPCProperty> unit;
    Variant text(u"m");
    ASSERT_EQ(MakeComObject(unit, 100u, std::u16string(u"Unit"), std::u16string(u"EU"), text), S_OK);
    ASSERT_EQ(level->AddProperty(unit.Get()), S_OK);

    std::u16string id;
    ASSERT_EQ(server->GetPropertyItemID(u"PLC1.Level", 100, id), S_OK);
    // The last part is the first of the two texts given to the property, Unit, not EU.
    EXPECT_EQ(id, u"PLC1.Level.Unit");
    for (DWORD property : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 101u}) {
        EXPECT_EQ(server->GetPropertyItemID(u"PLC1.Level", property, id), OPC_E_INVALID_PID) << property;
        // In the first round the string still holds PLC1.Level.Unit, so this proves that a refused
        // call empties it.
        EXPECT_TRUE(id.empty());
    }
    EXPECT_EQ(server->GetPropertyItemID(u"PLC1.Nothing", 100, id), OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(server->GetPropertyItemID(u"PLC1", 100, id), E_FAIL);

    Variant value;
    ASSERT_EQ(server->GetPropertyValue(u"PLC1.Level", 100, &value), S_OK);
    EXPECT_EQ(value.Text(), u"m");
}

TEST(AddressSpaceServerTest, NodeClassesAreKeyedByTableAndIdentifier) {
    auto server = MakeServer();
    ComPtr<COPCClassBranch> first;
    ComPtr<COPCClassBranch> second;
    ASSERT_EQ(server->CreateClassBranch(u"Template1FoldersRoot", first), S_OK);
    ASSERT_EQ(server->CreateClassBranch(u"Template2FoldersRoot", second), S_OK);
    EXPECT_EQ(server->RegisterNodeClass(u"Template1FoldersRoot", 1, first.Get()), S_OK);
    EXPECT_EQ(server->RegisterNodeClass(u"Template2FoldersRoot", 1, second.Get()), S_OK);
    // The pair of table and identifier is taken, so a different branch is refused as well; the
    // lookup of the second table shows that identifier 1 alone does not clash.
    EXPECT_EQ(server->RegisterNodeClass(u"Template1FoldersRoot", 1, second.Get()), OPC_E_DUPLICATENAME);
    ComPtr<COPCClassBranch> found;
    ASSERT_EQ(server->FindNodeClass(u"Template2FoldersRoot", 1, found), S_OK);
    EXPECT_EQ(found.Get(), second.Get());
    EXPECT_EQ(server->FindNodeClass(u"Template2FoldersRoot", 2, found), E_FAIL);
}

TEST(AddressSpaceServerTest, NameCharactersAndOrganization) {
    auto server = MakeServer();
    LPOLESTR text = nullptr;
    ASSERT_EQ(server->GetNameCharacters(&text), S_OK);
    EXPECT_EQ(TakeText(text), u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789");
    EXPECT_EQ(server->Organization(), OPC_NS_HIERARCHIAL);
    server->SetShowPropertyNodes(1);
    EXPECT_EQ(server->ShowPropertyNodes(), 0u);
    LPOLESTR separator = nullptr;
    ASSERT_EQ(server->Root()->GetSeparator(&separator), S_OK);
    EXPECT_EQ(TakeText(separator), u".");
}

TEST(AddressSpaceServerTest, ATreeOutlivingItsServerReportsEveryPathGone) {
    // Declared outside the block so that its node references outlive the server, which is released
    // at the closing brace.
    NodePath path;
    {
        auto server = MakeServer();
        ComPtr<COPCClassBranch> pump;
        ASSERT_EQ(server->CreateClassBranch(u"T", pump), S_OK);
        ASSERT_EQ(server->RegisterNodeClass(u"T", 1, pump.Get()), S_OK);
        auto leaf = AddLeaf(*server, *pump, u"Run");
        auto device = AddClassBranch(*server, *server->Root(), u"D");
        // D has no child of its own; the binding to class 1 of table T is what makes D.Run resolve
        // to the leaf below the class branch.
        ASSERT_EQ(server->BindNodeClass(device.Get(), u"T", 1, 0), S_OK);
        ComPtr<COPCMemoryNode> node;
        ASSERT_EQ(server->ResolveItemID(u"D.Run", node, &path), S_OK);
        EXPECT_EQ(pump->Version(), 0);
    }
    // What a tag's version check sums: the root is gone, so the tag closes.
    EXPECT_EQ(path.front()->Version(), kNodeVersionGone);
    // Releases the nodes while no server exists any more, so their teardown has to manage without
    // it.
    path.clear();
}

// Two digits, zero padded: 7 gives I07 and 49 gives I49. Valid for 0 to 99 only, since 100 would
// turn the tens digit into a colon.
std::u16string LeafName(int index) {
    return u"I" + std::u16string(1, static_cast<char16_t>(u'0' + index / 10)) +
           std::u16string(1, static_cast<char16_t>(u'0' + index % 10));
}

TEST(AddressSpaceServerTest, ConcurrentReadersSeeOneConsistentTree) {
    auto server = MakeServer();
    for (int d = 0; d < 4; ++d) {
        auto device = AddBranch(*server, *server->Root(), u"D" + std::u16string(1, static_cast<char16_t>(u'0' + d)));
        for (int i = 0; i < 50; ++i) AddLeaf(*server, *device, LeafName(i));
    }
    std::vector<std::thread> threads;
    // Threads count failures here instead of asserting, because a fatal assertion would only leave
    // the lambda and not end the test.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop changes it while threads run; the rest is
        // captured by reference and must live until the joins.
        threads.emplace_back([&, t] {
            ComPtr<COPCBranchPos> position;
            if (FAILED(server->CreateBrowsePosition(position))) ++failures;
            NodePath path;
            for (int round = 0; round < 200; ++round) {
                ComPtr<COPCMemoryNode> node;
                // The thread number shifts the device so that threads read different branches in
                // the same round: thread 1 in round 51 asks for D0.I01, from 52 % 4 = 0 and 51 %
                // 50 = 1.
                const std::u16string id = u"D" + std::u16string(1, static_cast<char16_t>(u'0' + (round + t) % 4)) + u"." + LeafName(round % 50);
                if (server->ResolveItemID(id, node, &path) != S_OK || node->ItemID() != id) ++failures;
                // Browses in rounds 0, 50, 100 and 150 only, so full walks of the tree overlap
                // with the other threads' lookups.
                if (round % 50 == 0) {
                    IEnumString* raw = nullptr;
                    if (position->BrowseItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, &raw) != S_OK) {
                        ++failures;
                        continue;
                    }
                    // 4 devices with 50 leaves each; the flat browse does not count the branches.
                    if (Drain(raw).size() != 200) ++failures;
                    raw->Release();
                }
            }
        });
    }
    // All threads must end before the counters are read and before the locals they refer to go
    // away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Any read lock that a lookup or browse failed to give back would keep this above zero.
    EXPECT_EQ(CReadLock::Counter().Live(), 0);
}

}  // namespace
