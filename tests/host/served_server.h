// The whole server in-process, reached the way a client reaches it: create requests through
// activation start the server's entry routine on a thread of its own, as the target's COM starts
// the executable; the objects made connect to the host, which loads the configuration named in
// the test's registry file. Shared by the tests that reach the DA and the AE side this way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "host/component_manager.h"
#include "host/server_module.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/win32/time.h"
#include "tests/host/host_fakes.h"

namespace host_test {

class ServedServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        UseOneItemConfiguration(scratch_, "plant.txt", "First");
        SetSettingDword(u"CreateCounters", 1);
        Configure();
        SetLocalServerLauncher([this](REFCLSID) {
            if (server_.valid()) return CO_E_SERVER_STOPPING;
            server_ = std::async(std::launch::async, [] { return RunServerModule("-Embedding"); });
            return S_OK;
        });
    }
    void TearDown() override {
        SetLocalServerLauncher({});
        if (server_.valid()) {
            EXPECT_EQ(server_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the server did not end";
        }
        CoUninitialize();
    }
    // Further registry settings of a fixture, written before the server can start.
    virtual void Configure() {}

    template <class T>
    ComPtr<T> Create(REFCLSID clsid) {
        ComPtr<T> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, UuidOf<T>(), object.ReleaseAndGetVoidAddress()),
                  S_OK);
        return object;
    }

    static ComPtr<ServerHost> Host() {
        ComPtr<ServerHost> host;
        ComponentManager::Process().Find(0, host);
        return host;
    }

    ScratchRegistry scratch_;
    ScopedTimeSeam seam_{100};  // the 5 s quiet time takes 50 ms
    std::future<HRESULT> server_;
};

}  // namespace host_test
