/*
 * Checks that ReadScannerTagCount asks the scanner method that belongs to the requested kind. A
 * scanner double answers a different number from each method, so a mixed-up mapping shows as a
 * wrong count. The same double can be told to fail, which covers error handling, and further
 * checks cover a null scanner and bad arguments.
 */
#include <gtest/gtest.h>

#include "diagnostics/scanner_tag_counts.h"
#include "platform/com/comobject.h"
#include "tagcache/opc_scanner.h"

namespace {

// Every tag counter of the scanner answers a number of its own.
class NumberedScanner : public COPCScanner {
public:
    HRESULT GetTags(DWORD* count) override { return Answer(count, 1); }
    HRESULT GetDormantTags(DWORD* count) override { return Answer(count, 2); }
    HRESULT GetRequestedTags(DWORD* count) override { return Answer(count, 3); }
    HRESULT GetExpiredTags(DWORD* count) override { return Answer(count, 4); }
    HRESULT GetGoodTags(DWORD* count) override { return Answer(count, 5); }
    HRESULT GetBadTags(DWORD* count) override { return Answer(count, 6); }
    HRESULT GetForegroundTags(DWORD* count) override { return Answer(count, 7); }
    HRESULT GetBackgroundTags(DWORD* count) override { return Answer(count, 8); }
    HRESULT GetForegroundOnlyTags(DWORD* count) override { return Answer(count, 9); }
    HRESULT GetBackgroundOnlyTags(DWORD* count) override { return Answer(count, 10); }
    HRESULT GetBackgroundExpiredTags(DWORD* count) override { return Answer(count, 11); }

    // Set by a test to make every counter method fail with this code; S_OK lets them answer.
    HRESULT failure_ = S_OK;

private:
    HRESULT Answer(DWORD* count, DWORD value) {
        // On failure `count` stays untouched, so a zero seen by the test was written by
        // ReadScannerTagCount and not by this double.
        if (FAILED(failure_)) return failure_;
        *count = value;
        return S_OK;
    }
};

struct TagCountCase {
    ScannerTagCount which;
    LONG expected;
};

class ScannerTagCounts : public ::testing::TestWithParam<TagCountCase> {
protected:
    // Built in a lambda because MakeComObject fills an out parameter. A lambda that returns a
    // value cannot use ASSERT, hence EXPECT.
    ComPtr<NumberedScanner> scanner_ = [] {
        ComPtr<NumberedScanner> made;
        EXPECT_EQ(MakeComObject(made), S_OK);
        return made;
    }();
};

TEST_P(ScannerTagCounts, EachKindAsksItsOwnCounter) {
    LONG count = -1;
    EXPECT_EQ(ReadScannerTagCount(scanner_.Get(), GetParam().which, &count), S_OK);
    EXPECT_EQ(count, GetParam().expected);
}

// A missing scanner counts as success with zero tags, while a failing one returns its error, also
// with zero. Resetting to -1 before the second call shows that the zero is written again.
TEST_P(ScannerTagCounts, NoScannerReadsZeroAndAFailurePassesOn) {
    LONG count = -1;
    EXPECT_EQ(ReadScannerTagCount(nullptr, GetParam().which, &count), S_OK);
    EXPECT_EQ(count, 0);
    scanner_->failure_ = E_FAIL;
    count = -1;
    EXPECT_EQ(ReadScannerTagCount(scanner_.Get(), GetParam().which, &count), E_FAIL);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScannerTagCounts,
    ::testing::Values(TagCountCase{ScannerTagCount::Dormant, 2}, TagCountCase{ScannerTagCount::Requested, 3},
                      TagCountCase{ScannerTagCount::Expired, 4}, TagCountCase{ScannerTagCount::Good, 5},
                      TagCountCase{ScannerTagCount::Bad, 6}, TagCountCase{ScannerTagCount::BackgroundExpired, 11},
                      TagCountCase{ScannerTagCount::Tags, 1}, TagCountCase{ScannerTagCount::ForegroundOnly, 9},
                      TagCountCase{ScannerTagCount::BackgroundOnly, 10}, TagCountCase{ScannerTagCount::Foreground, 7},
                      TagCountCase{ScannerTagCount::Background, 8}));

// The first value past the list is refused even with a null scanner, so the kind is checked before
// the shortcut that answers zero.
TEST(ScannerTagCountsArguments, RefusesAKindOutsideTheListAndAMissingOut) {
    LONG count = -1;
    EXPECT_EQ(ReadScannerTagCount(nullptr, static_cast<ScannerTagCount>(kScannerTagCountKinds), &count), E_INVALIDARG);
    EXPECT_EQ(ReadScannerTagCount(nullptr, ScannerTagCount::Tags, nullptr), E_POINTER);
}

}  // namespace
