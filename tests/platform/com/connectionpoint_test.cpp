/*
 * Checks event connections and COM enumerators. CKennel exposes a single connection point; the
 * first test takes a sink through Advise, Sinks, EnumConnections and Unadvise, and tries the
 * refusals on the way. The enumerator tests walk strings and objects, and use the allocator's
 * block count and the object's reference count to show who owns what is handed out.
 */
#include <gtest/gtest.h>

#include <array>

#include "tests/platform/com/test_interfaces.h"

namespace {

// A container with one point for IDog sinks that takes at most one connection.
class CKennel final : public ComObject<CKennel, IConnectionPointContainer> {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override { return EnumerateConnectionPoints(Points(), points); }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override { return FindConnectionPointIn(Points(), iid, point); }
    // The point is given its container, which it returns from GetConnectionPointContainer, and its
    // limit of one connection.
    ConnectionPoint<IDog> dogs{*this, 1};

private:
    // Both container methods draw on this list, so a further point must be added here to be found
    // and enumerated.
    std::array<IConnectionPoint*, 1> Points() { return {&dogs}; }
};

TEST(ConnectionPoint, AdviseChecksTheSinkAndTheLimitAndUnadviseTheCookie) {
    ComPtr<CKennel> kennel;
    ASSERT_EQ(MakeComObject(kennel), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(kennel->FindConnectionPoint(IDog::kIid, point.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(kennel->FindConnectionPoint(IOwner::kIid, point.ReleaseAndGetAddressOf()), CONNECT_E_NOCONNECTION);
    // The failed lookup above had already released the earlier point, so it is fetched again.
    ASSERT_EQ(kennel->FindConnectionPoint(IDog::kIid, point.ReleaseAndGetAddressOf()), S_OK);

    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(back.Get(), static_cast<IConnectionPointContainer*>(kennel.Get()));

    // Implements IOwner but not IDog, so Advise cannot obtain the sink interface from it.
    class CCat final : public ComObject<CCat, IOwner> {
    public:
        int Dogs() override { return 0; }
    };
    ComPtr<CCat> cat;
    ASSERT_EQ(MakeComObject(cat), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(cat->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);

    ComPtr<CDog> dog, secondDog;
    ASSERT_EQ(MakeComObject(dog), S_OK);
    ASSERT_EQ(MakeComObject(secondDog), S_OK);
    ASSERT_EQ(point->Advise(dog->Identity(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    DWORD secondCookie = 0;
    EXPECT_EQ(point->Advise(secondDog->Identity(), &secondCookie), CONNECT_E_ADVISELIMIT);
    // One reference is the test's and one is the connection's.
    EXPECT_EQ(dog->ReferenceCount(), 2u);

    const auto sinks = kennel->dogs.Sinks();
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_EQ(sinks[0]->Barks(), 2);

    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.ReleaseAndGetAddressOf()), S_OK);
    CONNECTDATA data{};
    ASSERT_EQ(connections->Next(1, &data, nullptr), S_OK);
    EXPECT_EQ(data.dwCookie, cookie);
    // Next hands out pUnk with a reference of its own, which the caller must release.
    data.pUnk->Release();

    EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_FALSE(kennel->dogs.HasConnections());
}

TEST(Enumerator, NextSkipResetAndCloneFollowThePlatformRules) {
    const LONG before = CoTaskMemOutstanding();
    ComPtr<IEnumString> strings;
    ASSERT_EQ(StringEnumerator::Create({u"a", u"bb", u"ccc"}, strings.ReleaseAndGetAddressOf()), S_OK);
    LPOLESTR items[4] = {};
    // The fetched count may be null only when a single item is requested; otherwise the caller
    // could not tell how many arrived.
    EXPECT_EQ(strings->Next(2, items, nullptr), E_POINTER);
    ULONG fetched = 0;
    ASSERT_EQ(strings->Next(2, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(items[1]), u"bb");
    ComPtr<IEnumString> clone;
    // The clone starts at the current position, after two items, and then moves independently of
    // the original.
    ASSERT_EQ(strings->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    // Four are requested but only "ccc" is left, so the call delivers one item and reports
    // S_FALSE.
    EXPECT_EQ(strings->Next(4, items + 2, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(std::u16string(items[2]), u"ccc");
    // Each string came from the task allocator and belongs to the caller; the block count at the
    // end proves none was left.
    for (int i = 0; i < 3; ++i) CoTaskMemFree(items[i]);

    // Skipping past the end stops there with S_FALSE, so the following Next finds nothing until
    // Reset.
    EXPECT_EQ(clone->Skip(5), S_FALSE);
    EXPECT_EQ(clone->Next(1, items, nullptr), S_FALSE);
    ASSERT_EQ(clone->Reset(), S_OK);
    EXPECT_EQ(clone->Skip(2), S_OK);
    ASSERT_EQ(clone->Next(1, items, nullptr), S_OK);
    EXPECT_EQ(std::u16string(items[0]), u"ccc");
    CoTaskMemFree(items[0]);
    EXPECT_EQ(CoTaskMemOutstanding(), before);
}

TEST(Enumerator, UnknownItemsAreHandedOutWithANewReference) {
    ComPtr<CDog> dog;
    ASSERT_EQ(MakeComObject(dog), S_OK);
    ComPtr<IEnumUnknown> unknowns;
    ASSERT_EQ(UnknownEnumerator::Create({ComPtr<IUnknown>(dog->Identity())}, unknowns.ReleaseAndGetAddressOf()), S_OK);
    // The test and the enumerator hold one reference each; Next adds a third for the caller.
    EXPECT_EQ(dog->ReferenceCount(), 2u);
    IUnknown* item = nullptr;
    ASSERT_EQ(unknowns->Next(1, &item, nullptr), S_OK);
    EXPECT_EQ(dog->ReferenceCount(), 3u);
    item->Release();
    unknowns.Reset();
    EXPECT_EQ(dog->ReferenceCount(), 1u);
}

}  // namespace
