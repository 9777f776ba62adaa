// A component manager of the test's own whose hosts have recording sides and count the roots
// they make; the rest (pools, root with the configuration build, scanner) is the real thing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/component_manager.h"
#include "platform/com/apartment.h"
#include "tests/host/host_fakes.h"
#include "tests/support/settings_registry.h"

namespace host_test {

class HostFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        configuration_ = UseOneItemConfiguration(scratch_, "first.txt", "First");
    }
    void TearDown() override { CoUninitialize(); }

    // The parts of every host this fixture's manager makes; tests change them before the first
    // connection.
    ServerHostParts Parts() {
        ServerHostParts parts;
        parts.createSide = [this](ServerHost&, DWORD kind, ComPtr<IServerSide>& side) {
            ComPtr<RecordingSide> made;
            const HRESULT hr = MakeComObject(made, kind, kind == kServerKindDA ? "da" : "ae", journal_);
            if (FAILED(hr)) return hr;
            if (kind == kServerKindDA) made->startResult = daStartResult_;
            (kind == kServerKindDA ? daSide_ : aeSide_) = made;
            side = ComPtr<IServerSide>(made.Get());
            return S_OK;
        };
        parts.createRoot = [this](ServerHost& host, ComPtr<COPCAddressSpaceServer>& root) {
            ++rootsMade_;
            journal_.Add("root made");
            return host.CreateConfiguredRoot(root);
        };
        parts.createPool = [this](TaskPoolKind kind, LONG threads, std::unique_ptr<ComponentTaskPool>& pool) {
            if (kind == failingPool_) return failure_;
            return ComponentTaskPool::Create(threads, pool);
        };
        return parts;
    }

    ComponentManager& Manager() {
        if (!manager_)
            manager_ = std::make_unique<ComponentManager>([this](ComPtr<ServerHost>& host) {
                ++hostsMade_;
                return MakeServerHost(host, Parts());
            });
        return *manager_;
    }

    struct Client {
        HRESULT result = E_UNEXPECTED;
        ComPtr<ServerHost> host;
        ComPtr<IServerSide> side;
    };
    Client Connect(DWORD kind) {
        Client client;
        client.result = Manager().Connect(0, kind, client.host, client.side);
        return client;
    }
    HRESULT Disconnect(DWORD kind, Client& client) {
        const HRESULT hr = Manager().Disconnect(0, kind, client.side.Get());
        client = Client{};
        return hr;
    }
    ComPtr<ServerHost> Running() {
        ComPtr<ServerHost> host;
        Manager().Find(0, host);
        return host;
    }
    // Whether the host's latest root resolves `itemId` to a leaf.
    static bool Resolves(ServerHost& host, std::u16string_view itemId) {
        ComPtr<COPCAddressSpaceServer> root;
        if (FAILED(host.GetRoot(root))) return false;
        ComPtr<COPCMemoryLeaf> leaf;
        return SUCCEEDED(root->ResolveLeaf(itemId, leaf));
    }

    ScratchRegistry scratch_;
    std::filesystem::path configuration_;
    Journal journal_;
    std::atomic<int> rootsMade_{0};
    std::atomic<int> hostsMade_{0};
    // What the DA side of every new host answers to Start.
    HRESULT daStartResult_ = S_OK;
    ComPtr<RecordingSide> daSide_;
    ComPtr<RecordingSide> aeSide_;
    // A pool kind whose creation fails with `failure_`; none by default.
    TaskPoolKind failingPool_ = static_cast<TaskPoolKind>(99);
    HRESULT failure_ = TASKPOOL_E_CANNOTSTART;
    std::unique_ptr<ComponentManager> manager_;
};

}  // namespace host_test
