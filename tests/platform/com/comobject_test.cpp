/*
 * Covers the base that COM objects are built on: GUID text, QueryInterface and reference counts,
 * the module lock, and the task allocator. The object tests create instances through MakeComObject
 * and then read the effects from ReferenceCount, ObjectCounter and ComModule. Those counters are
 * shared by the whole process, so several tests take a starting value and compare differences.
 */
#include <gtest/gtest.h>

#include "tests/platform/com/test_interfaces.h"

namespace {

TEST(Guid, TextFormRoundTripsAndRejectsMalformedText) {
    constexpr GUID id = MakeGuid("0123abcd-4567-89ef-0123-456789ABCDEF");
    EXPECT_EQ(GuidToString(id), u"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
    EXPECT_EQ(GuidFromString(GuidToString(id)), id);
    // The braces are optional on input, while the text form always writes them with upper-case
    // digits.
    EXPECT_EQ(GuidFromString(std::string_view("0123ABCD-4567-89EF-0123-456789ABCDEF")), id);
    // In order: empty text, a missing closing brace, a digit that is not hexadecimal, a wrong
    // separator, and a character after the end.
    for (const char* bad : {"", "{0123ABCD-4567-89EF-0123-456789ABCDEF", "{0123ABCD-4567-89EF-0123-456789ABCDEG}",
                            "{0123ABCD+4567-89EF-0123-456789ABCDEF}", "{0123ABCD-4567-89EF-0123-456789ABCDEF}x"})
        EXPECT_FALSE(GuidFromString(std::string_view(bad)).has_value()) << bad;
    // 32 digits, 4 hyphens, 2 braces and the terminator make 39. The result counts the terminator,
    // and a buffer one short gets 0 rather than cut text.
    OLECHAR buffer[39];
    EXPECT_EQ(StringFromGUID2(id, buffer, 39), 39);
    EXPECT_EQ(StringFromGUID2(id, buffer, 38), 0);
}

TEST(ComObject, QueryInterfaceFollowsTheInterfaceChainsAndKeepsOneIdentity) {
    ComPtr<CDog> dog;
    ASSERT_EQ(MakeComObject(dog), S_OK);
    ComPtr<IUnknown> viaDog, viaOwner;
    ComPtr<IAnimal> animal;
    ASSERT_EQ(dog->QueryInterface(IUnknown::kIid, viaDog.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(dog.As(animal), S_OK);  // base of IDog
    EXPECT_EQ(animal->Legs(), 4);
    ComPtr<IOwner> owner = dog.As<IOwner>();
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->QueryInterface(IUnknown::kIid, viaOwner.ReleaseAndGetVoidAddress()), S_OK);
    // COM identity: asking for IUnknown through any interface of one object must give the same
    // pointer.
    EXPECT_EQ(viaDog.Get(), viaOwner.Get());
    // One reference each for dog, viaDog, animal, owner and viaOwner.
    EXPECT_EQ(dog->ReferenceCount(), 5u);

    // Starts non-null so that the later null proves the failed query cleared it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(dog->QueryInterface(IClassFactory::kIid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(dog->QueryInterface(IDog::kIid, nullptr), E_POINTER);
}

TEST(ComObject, CountsInstancesAndHoldsTheModuleWhileAlive) {
    ObjectCounter& counter = ObjectCounter::ForClass("CDogUnderTest");
    const LONG live = counter.Live();
    const ULONG total = counter.Total();
    const LONG locks = ComModule::LockCount();
    {
        ComPtr<CDog> a, b;
        ASSERT_EQ(MakeComObject(a), S_OK);
        ASSERT_EQ(MakeComObject(b), S_OK);
        EXPECT_EQ(counter.Live(), live + 2);
        EXPECT_EQ(ComModule::LockCount(), locks + 2);
    }
    EXPECT_EQ(counter.Live(), live);
    // Total counts creations and does not fall when the objects die, unlike Live.
    EXPECT_EQ(counter.Total(), total + 2);
    EXPECT_EQ(ComModule::LockCount(), locks);
}

class CPerReference final : public ComObject<CPerReference, IAnimal> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::PerReference;
    int Legs() override { return 0; }
};

class CFailsToConstruct final : public ComObject<CFailsToConstruct, IAnimal> {
public:
    static constexpr const char* kClassName = "CFailsToConstructUnderTest";
    // Runs after the C++ constructor; returning a failure makes MakeComObject give up the object.
    HRESULT FinalConstruct() { return E_ACCESSDENIED; }
    int Legs() override { return 0; }
};

TEST(ComObject, PerReferenceLockingFollowsEachReference) {
    const LONG locks = ComModule::LockCount();
    ComPtr<CPerReference> object;
    ASSERT_EQ(MakeComObject(object), S_OK);
    // One reference, one lock; the copy in the inner block adds a second and gives it back at the
    // closing brace.
    EXPECT_EQ(ComModule::LockCount(), locks + 1);
    {
        ComPtr<CPerReference> second = object;
        EXPECT_EQ(ComModule::LockCount(), locks + 2);
    }
    object.Reset();
    EXPECT_EQ(ComModule::LockCount(), locks);
}

TEST(ComObject, FailedFinalConstructReleasesTheObject) {
    ObjectCounter& counter = ObjectCounter::ForClass("CFailsToConstructUnderTest");
    ComPtr<CFailsToConstruct> object;
    EXPECT_EQ(MakeComObject(object), E_ACCESSDENIED);
    EXPECT_FALSE(object);
    EXPECT_EQ(counter.Live(), 0);
    // The object did exist before FinalConstruct failed, so it counts as created but no longer as
    // live.
    EXPECT_EQ(counter.Total(), 1u);
}

TEST(ComModule, LastUnlockCallsTheHandlerOnEachFallToZero) {
    int calls = 0;
    ComModule::SetLastUnlockHandler([&] { ++calls; });
    // The handler fires only at 0, so a lock left over from elsewhere would hide the calls. From
    // here the count runs 1, 2, 1 (no call), 0 (first call), 1, 0 (second call).
    ASSERT_EQ(ComModule::LockCount(), 0);
    ComModule::Lock();
    ComModule::Lock();
    ComModule::Unlock();
    EXPECT_EQ(calls, 0);
    ComModule::Unlock();
    EXPECT_EQ(calls, 1);
    ComModule::Lock();
    ComModule::Unlock();
    EXPECT_EQ(calls, 2);
    ComModule::SetLastUnlockHandler({});
}

TEST(TaskAllocator, CountsOutstandingBlocksAndDuplicatesStrings) {
    const LONG before = CoTaskMemOutstanding();
    LPOLESTR copy = CoTaskMemDuplicateString(u"Quorvel");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::u16string(copy), u"Quorvel");
    // A request for zero bytes still yields a real block, which counts as outstanding and has to
    // be freed.
    void* zero = CoTaskMemAlloc(0);
    EXPECT_NE(zero, nullptr);
    EXPECT_EQ(CoTaskMemOutstanding(), before + 2);
    CoTaskMemFree(copy);
    CoTaskMemFree(zero);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(CoTaskMemOutstanding(), before);
    // The element count times sizeof(GUID) overflows size_t, so the array form must return null
    // instead of allocating a wrapped size.
    EXPECT_EQ(CoTaskMemAllocArray<GUID>(static_cast<std::size_t>(-1) / 2), nullptr);
}

}  // namespace
