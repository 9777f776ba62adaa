// The device tag's node-version check: a leaf (or a branch above it) that left the tree closes
// the tag for good, a changed node is reported once, an unchanged one passes.
#include <gtest/gtest.h>

#include "tests/tagcache/tag_test_support.h"

namespace {

using namespace tag_test;

// Counts OnNodeChanged (the driver tag re-reads its item definition there).
class CountingDeviceTag final : public CDeviceTag {
public:
    // The count goes up before the base class runs, and the base call is kept so that the
    // subscriber still gets the event CDeviceTag sends for a changed node.
    HRESULT OnNodeChanged() override {
        ++changes;
        return CDeviceTag::OnNodeChanged();
    }
    int changes = 0;
};

class DeviceTagTest : public ::testing::Test {
protected:
    // Members are built in this order, so the tree must stand above the tag made from it. They are
    // destroyed in reverse, which lets go of the tag first.
    TagTree tree_;
    ComPtr<CountingDeviceTag> tag_ = tree_.MakeTag<CountingDeviceTag>();
    ComPtr<FakeSubscriber> subscriber_ = MakeSubscriber(1000);

    // The subscription gives change and close notifications someone to reach. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override { ASSERT_EQ(tag_->Subscribe(subscriber_.Get(), 0, 0), S_OK); }
};

TEST_F(DeviceTagTest, AnUnchangedPathPasses) {
    // Two checks in a row show that checking does not itself move the recorded version.
    EXPECT_EQ(tag_->RecordedNodeVersion(), 0);
    EXPECT_EQ(tag_->CheckNodeVersion(), S_OK);
    EXPECT_EQ(tag_->CheckNodeVersion(), S_OK);
    EXPECT_EQ(tag_->changes, 0);
}

TEST_F(DeviceTagTest, AChangedNodeIsReportedOnceAndRecorded) {
    // Two nodes of one path change before a single check. Their versions add up to 2, yet
    // OnNodeChanged runs once, because the check compares the sum and not node by node.
    tree_.Level().MarkChanged();
    tree_.Folder().MarkChanged();
    EXPECT_EQ(tag_->CheckNodeVersion(), S_OK);
    EXPECT_EQ(tag_->changes, 1);
    EXPECT_EQ(tag_->RecordedNodeVersion(), 2) << "the sum over the path";
    EXPECT_EQ(subscriber_->Events(), std::vector<DWORD>{kTagEventShutdown})
        << "a plain device tag tells its subscribers";

    // The recorded 2 now equals the sum over the path, so there is nothing left to report. The
    // flag below starts as TRUE so that a call leaving it untouched would fail the test.
    EXPECT_EQ(tag_->CheckNodeVersion(), S_OK);
    EXPECT_EQ(tag_->changes, 1);
    BOOL closed = TRUE;
    tag_->IsClosed(&closed);
    EXPECT_FALSE(closed);
}

TEST_F(DeviceTagTest, InitializeRecordsTheVersionOfTheMoment) {
    // The change comes before Initialize, which takes the sum of 1 as its starting point. The
    // later check therefore finds no difference.
    tree_.Device().MarkChanged();
    ASSERT_EQ(tag_->Initialize(), S_OK);
    EXPECT_EQ(tag_->RecordedNodeVersion(), 1);
    EXPECT_EQ(tag_->CheckNodeVersion(), S_OK);
    EXPECT_EQ(tag_->changes, 0);
}

struct RemovalCase {
    const char* label;
    bool removeFolder;  // else the leaf
};
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.label; }

class DeviceTagRemovalTest : public DeviceTagTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(DeviceTagRemovalTest, ANodeGoneFromTheTreeClosesTheTagForGood) {
    // In the folder case the leaf still hangs in its folder, and the break is one step higher.
    // Looking at the leaf's own parent would not be enough to notice it.
    if (GetParam().removeFolder)
        ASSERT_EQ(tree_.Device().RemoveBranch(u"Tank"), S_OK);
    else
        ASSERT_EQ(tree_.Folder().RemoveLeaf(u"Level"), S_OK);

    EXPECT_EQ(tag_->CheckNodeVersion(), E_ABORT);
    EXPECT_EQ(tag_->RecordedNodeVersion(), kNodeVersionGone);
    BOOL closed = FALSE;
    ASSERT_EQ(tag_->IsClosed(&closed), S_OK);
    EXPECT_TRUE(closed);
    const auto heard = subscriber_->Updates();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].quality, 0x04) << "subscribers last see a configuration error";

    // The second check gives the same E_ABORT but sends nothing more. The read then fails because
    // the tag is closed, and the removal has not been counted as a change.
    EXPECT_EQ(tag_->CheckNodeVersion(), E_ABORT);
    EXPECT_EQ(subscriber_->UpdateCount(), 1u) << "closed once";
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    EXPECT_EQ(tag_->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), E_INVALIDARG);
    EXPECT_EQ(tag_->changes, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTagRemovalTest,
                         ::testing::Values(RemovalCase{"leaf removed", false}, RemovalCase{"folder removed", true}));

TEST(DeviceTagLifetimeTest, TheTagKeepsItsPathAliveAfterTheServerEnds) {
    ComPtr<CDeviceTag> tag;
    {
        // The inner scope destroys the tree while the tag lives on. The check then walks nodes
        // that the tag's own references keep in memory.
        TagTree tree;
        tag = tree.MakeTag<CDeviceTag>();
    }
    EXPECT_EQ(tag->CheckNodeVersion(), E_ABORT) << "the tree was released under the tag";
}

}  // namespace
