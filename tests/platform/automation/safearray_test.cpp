/*
 * Exercises the whole life of a SAFEARRAY: creation, indexing, locking, copying, resizing and
 * destruction. Elements go in through SafeArrayPutElement and come out through
 * SafeArrayGetElement, both of which copy, while SafeArrayPtrOfIndex exposes the slot itself so
 * that tests can tell a copy from a shared pointer. One fixture supplies a two-dimensional LONG
 * array to the bounds and lock tests, and the other tests build their own. Dimension numbers and
 * index lists run from the left, but the descriptor stores its bounds from the right.
 */
#include "platform/automation/safearray.h"

#include <gtest/gtest.h>

#include "tests/platform/automation/variant_test_support.h"

namespace {

using automation_test::CountedObject;

// 3 x 2, leftmost dimension -1..1, rightmost 10..11.
class TwoDimensionArray : public ::testing::Test {
protected:
    void SetUp() override {
        // Each bound is an element count and then a lower bound, so {3, -1} covers -1 to -1 + 3 -
        // 1 = 1.
        const SAFEARRAYBOUND bounds[2] = {{3, -1}, {2, 10}};
        array_ = SafeArrayCreate(VT_I4, 2, bounds);
        ASSERT_NE(array_, nullptr);
    }
    // Destroying a locked array fails, so this also catches a test that leaves a lock behind.
    void TearDown() override { EXPECT_EQ(SafeArrayDestroy(array_), S_OK); }

    SAFEARRAY* array_ = nullptr;
};

TEST_F(TwoDimensionArray, BoundsAreNumberedFromTheLeftAndStoredReversed) {
    EXPECT_EQ(SafeArrayGetDim(array_), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(array_), 4u);
    LONG bound = 0;
    ASSERT_EQ(SafeArrayGetLBound(array_, 1, &bound), S_OK);
    EXPECT_EQ(bound, -1);
    ASSERT_EQ(SafeArrayGetUBound(array_, 1, &bound), S_OK);
    EXPECT_EQ(bound, 1);
    ASSERT_EQ(SafeArrayGetLBound(array_, 2, &bound), S_OK);
    EXPECT_EQ(bound, 10);
    ASSERT_EQ(SafeArrayGetUBound(array_, 2, &bound), S_OK);
    EXPECT_EQ(bound, 11);
    // Dimensions are numbered from 1, so 0 and 3 both fall outside a two-dimensional array.
    EXPECT_EQ(SafeArrayGetLBound(array_, 0, &bound), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(array_, 3, &bound), DISP_E_BADINDEX);
    // The descriptor's first entry is the rightmost dimension, the reverse of the order given to
    // SafeArrayCreate.
    EXPECT_EQ(array_->rgsabound[0].lLbound, 10);
    EXPECT_EQ(array_->rgsabound[1].lLbound, -1);
    VARTYPE vt = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(array_, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
}

TEST_F(TwoDimensionArray, LeftmostIndexVariesFastest) {
    for (LONG right = 10; right <= 11; ++right)
        for (LONG left = -1; left <= 1; ++left) {
            LONG indices[2] = {left, right};
            // The value is the element's expected position in memory: right 10 gives 0, 1, 2 and
            // right 11 gives 3, 4, 5. The raw data must then read 0 to 5 in order.
            LONG value = (right - 10) * 3 + (left + 1);
            ASSERT_EQ(SafeArrayPutElement(array_, indices, &value), S_OK);
        }
    LONG* data = nullptr;
    // Access takes a lock, which has to be released before TearDown can destroy the array.
    ASSERT_EQ(SafeArrayAccessData(array_, reinterpret_cast<void**>(&data)), S_OK);
    for (LONG i = 0; i < 6; ++i) EXPECT_EQ(data[i], i);
    EXPECT_EQ(SafeArrayUnaccessData(array_), S_OK);
    // Left 0 is one step from -1 and right 11 is one step from 10, so the position is 1 * 3 + 1 =
    // 4.
    LONG indices[2] = {0, 11};
    LONG read = -1;
    ASSERT_EQ(SafeArrayGetElement(array_, indices, &read), S_OK);
    EXPECT_EQ(read, 4);
}

struct BadIndexCase {
    LONG left;
    LONG right;
};

// Joins the fixture with the parameter, so each index pair runs against a fresh array.
class SafeArrayBadIndex : public TwoDimensionArray, public ::testing::WithParamInterface<BadIndexCase> {};

// Writing, reading and taking an address must all apply the same bounds check.
TEST_P(SafeArrayBadIndex, OutOfBoundsIsRefused) {
    LONG indices[2] = {GetParam().left, GetParam().right};
    LONG value = 7;
    EXPECT_EQ(SafeArrayPutElement(array_, indices, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(array_, indices, &value), DISP_E_BADINDEX);
    void* pointer = nullptr;
    EXPECT_EQ(SafeArrayPtrOfIndex(array_, indices, &pointer), DISP_E_BADINDEX);
}

// The first four pairs lie one step outside each end of each dimension. The last two use the
// extremes of LONG, whose distance from the lower bound must not be mistaken for a small offset.
INSTANTIATE_TEST_SUITE_P(Edges, SafeArrayBadIndex,
                         ::testing::Values(BadIndexCase{-2, 10}, BadIndexCase{2, 10}, BadIndexCase{0, 9},
                                           BadIndexCase{0, 12}, BadIndexCase{INT32_MIN, 10}, BadIndexCase{0, INT32_MAX}));

TEST_F(TwoDimensionArray, LockedArrayCannotBeDestroyedOrResized) {
    // A lock means someone may hold a pointer into the data, so destroying and resizing are
    // refused until it is released. The second unlock finds no lock left and reports E_UNEXPECTED.
    ASSERT_EQ(SafeArrayLock(array_), S_OK);
    EXPECT_EQ(SafeArrayDestroy(array_), DISP_E_ARRAYISLOCKED);
    SAFEARRAYBOUND bound{5, 0};
    EXPECT_EQ(SafeArrayRedim(array_, &bound), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(array_), S_OK);
    EXPECT_EQ(SafeArrayUnlock(array_), E_UNEXPECTED);
}

TEST(SafeArray, CreateRefusesBadShapesAndTypes) {
    const SAFEARRAYBOUND one{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    // One element per dimension keeps the data tiny, so only the number of dimensions can decide:
    // 64 is accepted and 65 is not.
    SAFEARRAYBOUND many[65];
    for (auto& bound : many) bound = {1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 65, many), nullptr);
    SAFEARRAY* deepest = SafeArrayCreate(VT_I4, 64, many);
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(SafeArrayDestroy(deepest), S_OK);
    // 2^32 VARIANTs: the byte count would not fit, whatever size_t says.
    const SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
    // Multiplied in 32 bits, 0x10000 * 0x10000 wraps to 0 and the array would look empty, so the
    // product has to be checked for overflow.
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
    // The upper bound would be INT32_MAX + 2 - 1, one more than a LONG can hold.
    const SAFEARRAYBOUND wrapping{2, INT32_MAX};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, &wrapping), nullptr);
    // Counting from 0, the last index would be 0xFFFFFFFE, also beyond a LONG.
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 0xFFFFFFFFu), nullptr);
}

TEST(SafeArray, EmptyDimensionIsAllowed) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 5, 0);
    ASSERT_NE(array, nullptr);
    LONG upper = 0;
    ASSERT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    // With no elements the upper bound is 5 + 0 - 1 = 4, one below the lower bound. A loop from
    // lower to upper runs zero times, and even index 5 is out of range.
    EXPECT_EQ(upper, 4);
    LONG index = 5;
    BSTR text = nullptr;
    EXPECT_EQ(SafeArrayGetElement(array, &index, &text), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, ElementSizesFollowTheType) {
    // Strings and interfaces are stored as pointers, so their size follows the platform.
    const std::pair<VARTYPE, ULONG> cases[] = {{VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2}, {VT_BOOL, 2}, {VT_I4, 4},
                                               {VT_R4, 4}, {VT_ERROR, 4}, {VT_INT, 4}, {VT_R8, 8}, {VT_CY, 8},
                                               {VT_DATE, 8}, {VT_I8, 8}, {VT_UI8, 8}, {VT_BSTR, sizeof(void*)},
                                               {VT_UNKNOWN, sizeof(void*)}, {VT_VARIANT, 16}, {VT_DECIMAL, 16}};
    for (const auto& [vt, size] : cases) {
        SafeArrayHolder array(SafeArrayCreateVector(vt, 0, 2));
        ASSERT_TRUE(array) << vt;
        EXPECT_EQ(SafeArrayGetElemsize(array.Get()), size) << vt;
        VARTYPE stored = VT_EMPTY;
        EXPECT_EQ(SafeArrayGetVartype(array.Get(), &stored), S_OK);
        // The type comes back exactly as given: VT_INT is not turned into VT_I4, although both
        // take four bytes.
        EXPECT_EQ(stored, vt);
    }
}

TEST(SafeArray, StringElementsAreCopiedInAndOut) {
    SafeArrayHolder array(SafeArrayCreateVector(VT_BSTR, 1, 2));
    ASSERT_TRUE(array);
    EXPECT_TRUE(array.Get()->fFeatures & FADF_BSTR);
    // The embedded null shows that copying goes by the string's stored length: stopping at the
    // null would keep only the first of three characters.
    Bstr original(std::u16string_view(u"a\0b", 3));
    LONG index = 2;
    // For strings the element argument is the BSTR itself and not its address, unlike the LONG
    // elements above.
    ASSERT_EQ(SafeArrayPutElement(array.Get(), &index, original.Get()), S_OK);
    BSTR* slot = nullptr;
    ASSERT_EQ(SafeArrayPtrOfIndex(array.Get(), &index, reinterpret_cast<void**>(&slot)), S_OK);
    EXPECT_NE(*slot, original.Get());
    EXPECT_EQ(BstrView(*slot), original.View());

    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(array.Get(), &index, &out), S_OK);
    EXPECT_NE(out, *slot);
    EXPECT_EQ(BstrView(out), original.View());
    // SafeArrayGetElement handed out a new string, which the caller must free.
    SysFreeString(out);

    // Replacing frees the previous string (the sanitizer build would report a leak).
    ASSERT_EQ(SafeArrayPutElement(array.Get(), &index, Bstr(u"next").Get()), S_OK);
    // The slot's address is still valid, because a put replaces the string and not the storage.
    // The temporary Bstr is already gone, so the array must hold its own copy.
    EXPECT_EQ(BstrView(*slot), u"next");
}

TEST(SafeArray, VariantElementsAreDeepCopies) {
    SafeArrayHolder array(SafeArrayCreateVector(VT_VARIANT, 0, 1));
    ASSERT_TRUE(array);
    Variant text(u"value");
    LONG index = 0;
    // A VARIANT element is passed by address, and the string inside it is duplicated too.
    ASSERT_EQ(SafeArrayPutElement(array.Get(), &index, &text), S_OK);
    VARIANT* slot = nullptr;
    ASSERT_EQ(SafeArrayPtrOfIndex(array.Get(), &index, reinterpret_cast<void**>(&slot)), S_OK);
    EXPECT_EQ(slot->vt, VT_BSTR);
    EXPECT_NE(slot->bstrVal, text.bstrVal);
    Variant out;
    ASSERT_EQ(SafeArrayGetElement(array.Get(), &index, static_cast<VARIANT*>(&out)), S_OK);
    EXPECT_EQ(out.Text(), u"value");
    EXPECT_NE(out.bstrVal, slot->bstrVal);
}

TEST(SafeArray, InterfaceElementsHoldReferences) {
    CountedObject object;
    {
        SafeArrayHolder array(SafeArrayCreateVector(VT_UNKNOWN, 0, 2));
        ASSERT_TRUE(array);
        LONG index = 1;
        // Interfaces are passed as the pointer itself. The cast matters because the parameter is
        // untyped, so no conversion to IUnknown* would happen on its own.
        ASSERT_EQ(SafeArrayPutElement(array.Get(), &index, static_cast<IUnknown*>(&object)), S_OK);
        EXPECT_EQ(object.references, 2u);
        IUnknown* out = nullptr;
        ASSERT_EQ(SafeArrayGetElement(array.Get(), &index, &out), S_OK);
        EXPECT_EQ(out, &object);
        // One reference each for the object's creator, the array and out. Releasing out leaves 2,
        // the copied array takes it back to 3, and destroying that copy returns it to 2.
        EXPECT_EQ(object.references, 3u);
        out->Release();
        SAFEARRAY* copy = nullptr;
        ASSERT_EQ(SafeArrayCopy(array.Get(), &copy), S_OK);
        EXPECT_EQ(object.references, 3u);
        EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
        EXPECT_EQ(object.references, 2u);
    }
    // Leaving the block destroyed the array, which released its element.
    EXPECT_EQ(object.references, 1u);
}

TEST(SafeArray, CopyIsDeepAndKeepsShape) {
    const SAFEARRAYBOUND bounds[2] = {{2, 1}, {2, -3}};
    SafeArrayHolder array(SafeArrayCreate(VT_BSTR, 2, bounds));
    ASSERT_TRUE(array);
    // The dimensions run 1 to 2 and -3 to -2, so this is the last element.
    LONG indices[2] = {2, -2};
    ASSERT_EQ(SafeArrayPutElement(array.Get(), indices, Bstr(u"corner").Get()), S_OK);
    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(SafeArrayCopy(array.Get(), &raw), S_OK);
    SafeArrayHolder copy(raw);
    EXPECT_EQ(SafeArrayGetDim(copy.Get()), 2u);
    LONG bound = 0;
    ASSERT_EQ(SafeArrayGetLBound(copy.Get(), 2, &bound), S_OK);
    EXPECT_EQ(bound, -3);
    BSTR* original = nullptr;
    BSTR* copied = nullptr;
    ASSERT_EQ(SafeArrayPtrOfIndex(array.Get(), indices, reinterpret_cast<void**>(&original)), S_OK);
    ASSERT_EQ(SafeArrayPtrOfIndex(copy.Get(), indices, reinterpret_cast<void**>(&copied)), S_OK);
    EXPECT_NE(*original, *copied);
    EXPECT_EQ(BstrView(*copied), u"corner");
    // A non-null starting value shows that copying a null array succeeds and writes null.
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(&bound);
    ASSERT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, RedimChangesTheRightmostDimensionAndKeepsElements) {
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    SafeArrayHolder array(SafeArrayCreate(VT_BSTR, 2, bounds));
    ASSERT_TRUE(array);
    for (LONG right = 0; right < 2; ++right)
        for (LONG left = 0; left < 2; ++left) {
            LONG indices[2] = {left, right};
            // Letters follow memory order: {0,0} is a, {1,0} is b, {0,1} is c and {1,1} is d.
            const char16_t text[2] = {static_cast<char16_t>(u'a' + right * 2 + left), 0};
            ASSERT_EQ(SafeArrayPutElement(array.Get(), indices, Bstr(text).Get()), S_OK);
        }
    SAFEARRAYBOUND grown{3, 0};
    // The rightmost dimension varies slowest, so growing it only appends: {1,1} stays at position
    // 3 and the new elements take positions 4 and 5.
    ASSERT_EQ(SafeArrayRedim(array.Get(), &grown), S_OK);
    LONG upper = 0;
    ASSERT_EQ(SafeArrayGetUBound(array.Get(), 2, &upper), S_OK);
    EXPECT_EQ(upper, 2);
    LONG kept[2] = {1, 1};
    Bstr out;
    ASSERT_EQ(SafeArrayGetElement(array.Get(), kept, out.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(out, std::u16string_view(u"d"));
    LONG added[2] = {1, 2};
    ASSERT_EQ(SafeArrayGetElement(array.Get(), added, out.ReleaseAndGetAddressOf()), S_OK);
    // Elements added by growth start as null strings.
    EXPECT_EQ(out.Get(), nullptr);

    // Shrinking frees what falls off (a leak would show in the sanitizer build).
    SAFEARRAYBOUND shrunk{1, 0};
    ASSERT_EQ(SafeArrayRedim(array.Get(), &shrunk), S_OK);
    // Only right index 0 remains, so {1,1} is now out of range while {1,0} still holds b.
    EXPECT_EQ(SafeArrayGetElement(array.Get(), kept, out.ReleaseAndGetAddressOf()), DISP_E_BADINDEX);
    LONG first[2] = {1, 0};
    ASSERT_EQ(SafeArrayGetElement(array.Get(), first, out.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(out, std::u16string_view(u"b"));
}

TEST(SafeArray, DestroyDataKeepsTheDescriptor) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    ASSERT_NE(array, nullptr);
    Variant text(u"freed");
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(array, &index, &text), S_OK);
    // Frees the elements and their block but leaves the shape, so a later resize can allocate data
    // again.
    ASSERT_EQ(SafeArrayDestroyData(array), S_OK);
    EXPECT_EQ(array->pvData, nullptr);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    SAFEARRAYBOUND bound{2, 0};
    ASSERT_EQ(SafeArrayRedim(array, &bound), S_OK);
    ASSERT_NE(array->pvData, nullptr);
    // Slot 1 held a string before; the new block must start out empty and not show old contents.
    EXPECT_EQ(static_cast<VARIANT*>(array->pvData)[1].vt, VT_EMPTY);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

}  // namespace
