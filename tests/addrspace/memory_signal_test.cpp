/*
 * Checks that a MemorySignal stores a value, quality and timestamp through WriteSource and gives
 * them back through ReadSource. The fixture makes a new signal for each test under a shifted
 * clock. Read() puts its results into fixture members that start with recognisable values, so a
 * test can tell whether a call wrote to them.
 */
#include "addrspace/memory_signal.h"

#include <gtest/gtest.h>

#include "addrspace/quality.h"
#include "platform/win32/time.h"

namespace {

class MemorySignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock moves back two hours before the signal is made. The initial timestamp must
        // therefore come from the same moved clock to fall between before_ and after_.
        TimeSeam::MoveClock(-7200ll * kFileTimeUnitsPerSecond);
        before_ = GetSystemFileTime();
        ASSERT_EQ(MakeComObject(signal_), S_OK);
        after_ = GetSystemFileTime();
    }

    HRESULT Read(DWORD property = 0) { return signal_->ReadSource(property, &timestamp_, &quality_, &value_); }

    ScopedTimeSeam seam_;
    ULONGLONG before_ = 0;
    ULONGLONG after_ = 0;
    ComPtr<MemorySignal> signal_;
    ULONGLONG timestamp_ = 0;
    WORD quality_ = 0xFF;
    Variant value_{u"caller's"};
};

TEST_F(MemorySignalTest, ReadsEmptyAndBadUntilWritten) {
    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(value_.vt, VT_EMPTY);
    EXPECT_EQ(quality_, kQualityBad);
    EXPECT_GE(timestamp_, before_);
    EXPECT_LE(timestamp_, after_);
}

TEST_F(MemorySignalTest, ReadsBackWhatWasWritten) {
    Variant twelve(12);
    ASSERT_EQ(signal_->WriteSource(0, 555, kQualityGood, &twelve), S_OK);
    twelve = Variant(13);  // the signal kept its own copy
    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(value_.vt, VT_I4);
    EXPECT_EQ(value_.lVal, 12);
    EXPECT_EQ(quality_, kQualityGood);
    EXPECT_EQ(timestamp_, 555u);

    Variant text(u"manual");
    ASSERT_EQ(signal_->WriteSource(0, 600, 0x40, &text), S_OK);
    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(value_.Text(), u"manual");
    EXPECT_EQ(quality_, 0x40);
    // Each read hands out a copy: changing it leaves the memory alone.
    value_ = Variant(1);
    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(value_.Text(), u"manual");
}

TEST_F(MemorySignalTest, StoresWhatAReferencePointsAt) {
    LONG stored = 99;
    Variant reference;
    reference.vt = VT_BYREF | VT_I4;
    reference.plVal = &stored;
    ASSERT_EQ(signal_->WriteSource(0, 1, kQualityGood, &reference), S_OK);
    // Clearing the caller's variable after the write shows that the value was fetched at write
    // time. The read gives 99 as a plain VT_I4, without VT_BYREF.
    stored = 0;
    ASSERT_EQ(Read(), S_OK);
    EXPECT_EQ(value_.vt, VT_I4);
    EXPECT_EQ(value_.lVal, 99);
}

TEST_F(MemorySignalTest, OtherPropertiesAreNotServed) {
    Variant value(1);
    EXPECT_EQ(signal_->WriteSource(2, 1, kQualityGood, &value), kDataSourceNotServed);
    EXPECT_EQ(Read(5002), kDataSourceNotServed);
    // A refused read leaves the caller's value as it was.
    EXPECT_EQ(value_.Text(), u"caller's");
}

TEST_F(MemorySignalTest, MissingArguments) {
    EXPECT_EQ(signal_->WriteSource(0, 1, kQualityGood, nullptr), E_POINTER);
    EXPECT_EQ(signal_->ReadSource(0, nullptr, &quality_, &value_), E_POINTER);
}

}  // namespace
