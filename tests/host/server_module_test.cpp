#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/identity.h"
#include "host/server_module.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/objectcount.h"
#include "platform/win32/time.h"
#include "tests/support/settings_registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the server's entry routine the way the platform does for a client: the first create
// request that finds no running server starts it (here on a thread), and the request then
// waits for the class objects. Pauses are shortened a hundredfold: the 5 s quiet time takes
// 50 ms and the 1 s pause 10 ms.
class ServingModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        SetLocalServerLauncher([this](REFCLSID) {
            if (server_.valid()) return CO_E_SERVER_STOPPING;
            server_ = std::async(std::launch::async, [] {
                const HRESULT hr = RunServerModule("-Embedding");
                return std::make_pair(hr, Clock::now());
            });
            return S_OK;
        });
    }
    void TearDown() override {
        SetLocalServerLauncher({});
        if (server_.valid()) server_.wait();
        CoUninitialize();
    }

    template <class T = IUnknown>
    ComPtr<T> Create(REFCLSID clsid) {
        ComPtr<T> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, UuidOf<T>(), object.ReleaseAndGetVoidAddress()), S_OK);
        return object;
    }

    bool EndsWithin(std::chrono::milliseconds limit) { return server_.wait_for(limit) == std::future_status::ready; }

    ScratchRegistry scratch_;
    ScopedTimeSeam seam_{100};
    std::future<std::pair<HRESULT, Clock::time_point>> server_;
};

TEST_F(ServingModule, EndsAfterTheQuietTimeThatFollowsTheLastObject) {
    ComPtr<IUnknown> da = Create(identity::kDaServerClsid);
    ComPtr<IUnknown> ae = Create(identity::kAeServerClsid);
    ASSERT_TRUE(da && ae);
    da.Reset();
    EXPECT_FALSE(EndsWithin(150ms)) << "an AE object is still alive";
    const auto released = Clock::now();
    ae.Reset();
    ASSERT_TRUE(EndsWithin(10s));
    const auto [result, ended] = server_.get();
    EXPECT_EQ(result, S_OK);
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(ended - released);
    EXPECT_GE(quiet, 50ms);   // never before the whole quiet time (5 s unscaled)
    EXPECT_LT(quiet, 2000ms); // and in the order of one to two quiet times plus the pause
}

TEST_F(ServingModule, AnObjectCreatedDuringTheQuietTimeKeepsTheServerRunning) {
    ComPtr<IUnknown> first = Create(identity::kDaServerClsid);
    first.Reset();
    std::this_thread::sleep_for(20ms);
    ComPtr<IUnknown> second = Create(identity::kDaServerClsid);
    ASSERT_TRUE(second);
    EXPECT_FALSE(EndsWithin(300ms));
    second.Reset();
    EXPECT_TRUE(EndsWithin(10s));
}

TEST_F(ServingModule, EveryClientOfTheAdministratorGetsTheSameObjectWhichDoesNotKeepTheServerAlive) {
    ComPtr<IUnknown> first = Create(identity::kManagerClsid);
    ComPtr<IUnknown> second;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        second = Create(identity::kManagerClsid);
        CoUninitialize();
    }).join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(ObjectCounter::ForClass("ServerManager").Live(), 1);
    first.Reset();
    second.Reset();
    EXPECT_TRUE(EndsWithin(10s));
    EXPECT_EQ(ObjectCounter::ForClass("ServerManager").Live(), 0);
}

}  // namespace
