/*
 * Exercises activation inside one process: registering a class object, finding it through
 * CoCreateInstance, launching a server when none is registered, and sharing one object through a
 * singleton factory. The fixture initializes COM on the test's thread and tears it down again,
 * while DogFactory supplies the factory that the registration tests publish. Class registrations,
 * the launcher, the start timeout, the last-unlock handler and the module lock count outlive a
 * single test, so the tests revoke their cookies and reset the hooks they set. The singleton tests
 * follow the lock count to show that a cached object alone does not keep the module busy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/platform/com/test_interfaces.h"

namespace {

constexpr CLSID kDogClass = MakeGuid("6A1D00C1-0000-4000-8000-0000000000A1");

// Each call of the creator makes a new CDog and passes it out as its IUnknown identity; out holds
// its own reference, so the object survives the local pointer. The check is an EXPECT because
// ASSERT macros only work in functions that return void.
ComPtr<IClassFactory> DogFactory() {
    ComPtr<ClassFactory> factory;
    EXPECT_EQ(MakeComObject(factory, ObjectCreator([](ComPtr<IUnknown>& out) {
                  ComPtr<CDog> dog;
                  const HRESULT hr = MakeComObject(dog);
                  out = ComPtr<IUnknown>(dog.Get()->Identity());
                  return hr;
              })),
              S_OK);
    return factory;
}

class Activation : public ::testing::Test {
protected:
    // Demanding S_OK rather than S_FALSE also proves that no earlier test left this thread
    // initialized.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override {
        // Launchers capture locals of the test body by reference, so the hook has to go before a
        // later test could call into them.
        SetLocalServerLauncher({});
        CoUninitialize();
    }
};

TEST_F(Activation, ApartmentModelsDoNotMixOnOneThread) {
    // S_FALSE still counts as an initialization and is balanced by the CoUninitialize below. The
    // refused apartment call counts for nothing and needs no partner.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    // Initialization belongs to a thread: the new one has none, although the fixture's thread
    // does. That check comes before the class lookup, since kDogClass is not registered here
    // either.
    std::thread([] {
        ComPtr<IDog> dog;
        EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()),
                  CO_E_NOTINITIALIZED);
    }).join();
}

TEST_F(Activation, SuspendedClassObjectsServeOnlyAfterResumeAndNotAfterSuspend) {
    ComPtr<IClassFactory> factory = DogFactory();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kDogClass, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie), S_OK);
    ComPtr<IDog> dog;
    // While suspended, the class looks exactly like one that was never registered.
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    ASSERT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_ALL, IDog::kIid, dog.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(dog->Barks(), 2);
    ComPtr<IDog> second;
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, second.ReleaseAndGetVoidAddress()), S_OK);
    // The multiple-use registration calls the factory again, and DogFactory creates a separate dog
    // each time.
    EXPECT_NE(dog.Get(), second.Get());

    ComPtr<CDog> outer;
    ASSERT_EQ(MakeComObject(outer), S_OK);
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(CoCreateInstance(kDogClass, outer->Identity(), CLSCTX_LOCAL_SERVER, IDog::kIid, second.ReleaseAndGetVoidAddress()),
              CLASS_E_NOAGGREGATION);

    ASSERT_EQ(CoSuspendClassObjects(), S_OK);
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, second.ReleaseAndGetVoidAddress()), REGDB_E_CLASSNOTREG);
    // Suspending hides the registration without removing it, so the cookie is still good for one
    // revoke; the second finds nothing.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
}

TEST_F(Activation, SingleUseClassObjectServesOnce) {
    ComPtr<IClassFactory> factory = DogFactory();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kDogClass, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    ComPtr<IDog> dog;
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), S_OK);
    // The first activation used up the registration, yet its cookie remains valid and still has to
    // be revoked.
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(Activation, LauncherStartsTheServerWhenNoClassObjectIsRunning) {
    std::atomic<int> launches{0};
    DWORD cookie = 0;
    std::thread server;
    // The launcher returns at once while the server thread registers and then resumes the class.
    // CoCreateInstance therefore has to wait until the class object becomes available instead of
    // looking just once after the launch.
    SetLocalServerLauncher([&](REFCLSID clsid) {
        EXPECT_EQ(clsid, kDogClass);
        ++launches;
        server = std::thread([&] {
            ComPtr<IClassFactory> factory = DogFactory();
            EXPECT_EQ(CoRegisterClassObject(kDogClass, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie), S_OK);
            EXPECT_EQ(CoResumeClassObjects(), S_OK);
        });
        return S_OK;
    });
    ComPtr<IDog> dog;
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), S_OK);
    // The join makes the server thread's write to cookie visible before it is read below, and a
    // std::thread destroyed while joinable would terminate the process.
    server.join();
    EXPECT_EQ(launches, 1);
    // The class object is still registered, but only for the local server context, so an
    // in-process request does not match it.
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_INPROC_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

    // With the registration revoked, activation falls back to the launcher again, and the
    // launcher's failure code reaches the client unchanged.
    SetLocalServerLauncher([](REFCLSID) { return E_ACCESSDENIED; });
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), E_ACCESSDENIED);
    // This launcher reports success but never registers a class, so the request ends by timeout.
    // The short limit keeps the test quick, and because the setting is global it is raised again
    // afterwards.
    SetLocalServerStartTimeout(10);
    SetLocalServerLauncher([](REFCLSID) { return S_OK; });
    EXPECT_EQ(CoCreateInstance(kDogClass, nullptr, CLSCTX_LOCAL_SERVER, IDog::kIid, dog.ReleaseAndGetVoidAddress()), CO_E_SERVER_EXEC_FAILURE);
    SetLocalServerStartTimeout(30000);
}

// Locks the module per reference instead of per object, which is what lets a factory cache an
// instance without keeping the process alive.
class CManagerLike final : public ComObject<CManagerLike, IAnimal> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::PerReference;
    static constexpr const char* kClassName = "CManagerLikeUnderTest";
    int Legs() override { return 0; }
};

TEST_F(Activation, SingletonFactoryGivesEveryClientTheSameObjectWithoutHoldingTheModule) {
    std::atomic<int> made{0};
    ComPtr<SingletonClassFactory> factory;
    ASSERT_EQ(MakeComObject(factory, ObjectCreator([&](ComPtr<IUnknown>& out) {
                  ++made;
                  ComPtr<CManagerLike> object;
                  const HRESULT hr = MakeComObject(object);
                  out = ComPtr<IUnknown>(object.Get()->Identity());
                  return hr;
              })),
              S_OK);
    const LONG locks = ComModule::LockCount();
    ComPtr<IAnimal> first, second;
    // Two threads compete for the first request; made == 1 and equal pointers show that the
    // creator ran once and both got its object.
    std::thread other([&] { EXPECT_EQ(factory->CreateInstance(nullptr, IAnimal::kIid, second.ReleaseAndGetVoidAddress()), S_OK); });
    EXPECT_EQ(factory->CreateInstance(nullptr, IAnimal::kIid, first.ReleaseAndGetVoidAddress()), S_OK);
    other.join();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(first.Get(), second.Get());
    // One lock for each client reference. The reference that the factory keeps adds none, as the
    // drop back to locks further down confirms.
    EXPECT_EQ(ComModule::LockCount(), locks + 2);
    first.Reset();
    second.Reset();
    EXPECT_EQ(ComModule::LockCount(), locks);  // kept by the factory only: the module may end
    factory.Reset();
    EXPECT_EQ(ComModule::LockCount(), locks);
    EXPECT_EQ(ObjectCounter::ForClass("CManagerLikeUnderTest").Live(), 0);
}

// The first request of a singleton factory in a process where nothing else lives: the count
// must not pass through 0 on the way (the shutdown monitor would start its quiet time for a
// process that has a live object). It reaches 0 once, when nothing is left.
struct FirstSingletonRequest {
    const char* label;
    IID requested;
    HRESULT result;
    int unlocksWhileHeld;  // last-unlock calls before the client lets go
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const FirstSingletonRequest& c, std::ostream* out) { *out << c.label; }

class SingletonFirstRequest : public Activation, public ::testing::WithParamInterface<FirstSingletonRequest> {
protected:
    // The handler refers to a counter on the test's stack, so it is removed before the base class
    // shuts COM down.
    void TearDown() override {
        ComModule::SetLastUnlockHandler({});
        Activation::TearDown();
    }
};

TEST_P(SingletonFirstRequest, ReachesTheLastUnlockOnlyWhenNothingIsLeft) {
    const FirstSingletonRequest& c = GetParam();
    ASSERT_EQ(ComModule::LockCount(), 0) << "the case needs a process where nothing else lives";
    std::atomic<int> lastUnlocks{0};
    ComModule::SetLastUnlockHandler([&] { ++lastUnlocks; });
    ComPtr<SingletonClassFactory> factory;
    ASSERT_EQ(MakeComObject(factory, ObjectCreator([](ComPtr<IUnknown>& out) {
                  ComPtr<CManagerLike> object;
                  const HRESULT hr = MakeComObject(object);
                  out = ComPtr<IUnknown>(object.Get()->Identity());
                  return hr;
              })),
              S_OK);
    ComPtr<IUnknown> client;
    EXPECT_EQ(factory->CreateInstance(nullptr, c.requested, client.ReleaseAndGetVoidAddress()), c.result);
    // Offered: the client's reference holds the count above 0, so there is no call yet and
    // client.Reset() causes the one call. Refused: the failed query leaves no client, so the count
    // falls to 0 inside CreateInstance, and resetting the null client adds no second call. Both
    // paths end at 1.
    EXPECT_EQ(lastUnlocks.load(), c.unlocksWhileHeld);
    client.Reset();
    EXPECT_EQ(lastUnlocks.load(), 1);
    EXPECT_EQ(ComModule::LockCount(), 0);
    factory.Reset();
    EXPECT_EQ(ObjectCounter::ForClass("CManagerLikeUnderTest").Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingletonFirstRequest,
                         ::testing::Values(FirstSingletonRequest{"Offered", IAnimal::kIid, S_OK, 0},
                                           FirstSingletonRequest{"Refused", IDog::kIid, E_NOINTERFACE, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
