// The device directory's shared names: one copy per text while anybody holds it, a fresh one
// after the last holder let go, and the let-go entries swept instead of kept for ever.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/plc_device_directory.h"
#include "platform/com/comobject.h"

namespace {

std::shared_ptr<const std::u16string> Share(PlcDeviceDirectory& directory, std::u16string_view name) {
    std::shared_ptr<const std::u16string> shared;
    EXPECT_EQ(directory.ShareName(name, &shared), S_OK);
    EXPECT_TRUE(shared);
    if (shared) {
        EXPECT_EQ(*shared, name);
    }
    return shared;
}

TEST(DeviceNameSharingTest, OneCopyPerTextWhileHeld) {
    ComPtr<PlcDeviceDirectory> directory;
    ASSERT_EQ(MakeComObject(directory), S_OK);
    const auto first = Share(*directory, u"PLC1");
    const auto again = Share(*directory, u"PLC1");
    const auto other = Share(*directory, u"plc1");  // names of nodes compare as written here
    const auto empty = Share(*directory, u"");
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_NE(first.get(), empty.get());
    EXPECT_EQ(directory->ShareName(u"PLC1", nullptr), E_POINTER);
}

TEST(DeviceNameSharingTest, ANameLetGoIsMadeAgainAndTheTableStaysSmall) {
    ComPtr<PlcDeviceDirectory> directory;
    ASSERT_EQ(MakeComObject(directory), S_OK);
    const std::weak_ptr<const std::u16string> gone = Share(*directory, u"PLC1");
    EXPECT_TRUE(gone.expired()) << "the directory holds its names weakly";
    // Many names taken and let go one after the other: each new one sweeps the ones let go, so
    // whatever the table keeps, the shared copies are always current.
    std::shared_ptr<const std::u16string> held = Share(*directory, u"Kept");
    for (int i = 0; i < 1000; ++i) {
        const std::u16string name = u"PLC" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i / 26 % 26));
        Share(*directory, name);
    }
    const auto back = Share(*directory, u"PLC1");
    EXPECT_TRUE(back);
    EXPECT_EQ(Share(*directory, u"Kept").get(), held.get());
    EXPECT_EQ(directory->SharedNameCount(), 2u) << "the names held, not every name ever asked for";
}

}  // namespace
