/*
 * Checks the memory layout of VARIANT and who owns what it points to, through the C functions that
 * clear and copy it and through the Variant wrapper. The tests set vt and the payload by hand,
 * call one operation and then look at the tag, at pointer identity and at the reference count of a
 * CountedObject. Different pointers with equal contents prove a deep copy, and a count back at 1
 * proves a release. A raw VARIANT needs VariantInit first and VariantClear for what it still owns,
 * while Variant clears itself.
 */
#include "platform/automation/variant.h"

#include <gtest/gtest.h>

#include "platform/automation/safearray.h"
#include "tests/platform/automation/variant_test_support.h"

namespace {

using automation_test::CountedObject;

TEST(VariantLayout, DecimalOverlaysTheWholeValue) {
    VARIANT value;
    VariantInit(&value);
    value.decVal.Lo64 = 0x1122334455667788ull;
    value.decVal.Hi32 = 7;
    // Set after the decimal fields because DECIMAL covers all 16 bytes and its first two are the
    // tag itself, as the next check shows.
    value.vt = VT_DECIMAL;
    EXPECT_EQ(value.decVal.wReserved, VT_DECIMAL);
    EXPECT_EQ(value.llVal, 0x1122334455667788ll);
    // The other payloads start at byte 8, after the tag and three reserved 16-bit words.
    EXPECT_EQ(reinterpret_cast<char*>(&value.lVal) - reinterpret_cast<char*>(&value), 8);
    EXPECT_EQ(VariantClear(&value), S_OK);
}

TEST(Variant, ClearFreesOwnedValuesAndLeavesEmpty) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"owned");
    ASSERT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);

    value.vt = VT_ARRAY | VT_BSTR;
    value.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG index = 0;
    // The array stores its own copy of the string, so the temporary Bstr may free its text at the
    // end of this statement. Clearing the variant then has to free the array and its elements.
    SafeArrayPutElement(value.parray, &index, Bstr(u"inside").Get());
    ASSERT_EQ(VariantClear(&value), S_OK);

    CountedObject object;
    value.vt = VT_UNKNOWN;
    value.punkVal = &object;
    // This reference belongs to the variant. It raises the count from 1 to 2, and VariantClear
    // must give back exactly that one.
    object.AddRef();
    ASSERT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(object.references, 1u);
}

TEST(Variant, ClearLeavesReferencesAndRefusesBadTypes) {
    BSTR text = SysAllocString(u"not ours");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BYREF | VT_BSTR;
    value.pbstrVal = &text;
    ASSERT_EQ(VariantClear(&value), S_OK);
    // Still readable because a VT_BYREF variant only borrows its target; the test frees the string
    // itself.
    EXPECT_EQ(BstrView(text), u"not ours");
    SysFreeString(text);

    for (VARTYPE bad : {VARTYPE(15), VARTYPE(24), VARTYPE(VT_VARIANT), VARTYPE(VT_VECTOR | VT_I4),
                        VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(VT_BYREF | VT_NULL)}) {
        // Only the tag changes, so the payload fits none of these types. VariantClear has to
        // reject the tag before it treats the payload as something to free.
        value.vt = bad;
        EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE) << bad;
    }
}

TEST(Variant, ClearOfALockedArrayFails) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_I4;
    value.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    SafeArrayLock(value.parray);
    EXPECT_EQ(VariantClear(&value), DISP_E_ARRAYISLOCKED);
    // A refused clear keeps the tag, so the array is still reachable and can be cleared once it is
    // unlocked.
    EXPECT_EQ(value.vt, VT_ARRAY | VT_I4);
    SafeArrayUnlock(value.parray);
    EXPECT_EQ(VariantClear(&value), S_OK);
}

TEST(Variant, CopyIsDeep) {
    Variant text(u"text");
    Variant copy;
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(copy.Text(), u"text");

    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG index = 0;
    SafeArrayPutElement(array.parray, &index, &text);
    // The copy still holds the string from above, so this also covers a destination that has to be
    // released first.
    ASSERT_EQ(VariantCopy(&copy, &array), S_OK);
    EXPECT_NE(copy.parray, array.parray);
    Variant element;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, static_cast<VARIANT*>(&element)), S_OK);
    EXPECT_EQ(element.Text(), u"text");
    VariantClear(&array);

    CountedObject object;
    {
        Variant reference(static_cast<IUnknown*>(&object));
        Variant second(reference);
        // One reference is the object's own and each of the two variants adds one. Leaving the
        // block must take both away again.
        EXPECT_EQ(object.references, 3u);
    }
    EXPECT_EQ(object.references, 1u);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 15;
    EXPECT_EQ(VariantCopy(&copy, &bad), DISP_E_BADVARTYPE);
    // Copying onto itself must not free the value before reading it.
    EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);
}

TEST(Variant, CopyIndReadsThroughReferences) {
    LONG number = 42;
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_BYREF | VT_I4;
    reference.plVal = &number;
    Variant copy;
    ASSERT_EQ(VariantCopyInd(&copy, &reference), S_OK);
    EXPECT_EQ(copy.vt, VT_I4);
    EXPECT_EQ(copy.lVal, 42);

    Variant inner(u"inner");
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
    // The result is the inner string itself, not a variant that refers to a variant, and it is a
    // copy with its own buffer.
    ASSERT_EQ(VariantCopyInd(&copy, &outer), S_OK);
    EXPECT_EQ(copy.Text(), u"inner");
    EXPECT_NE(copy.bstrVal, inner.bstrVal);

    // In place: the reference becomes the value.
    ASSERT_EQ(VariantCopyInd(&outer, &outer), S_OK);
    EXPECT_EQ(outer.vt, VT_BSTR);
    EXPECT_NE(outer.bstrVal, inner.bstrVal);
    // The in-place call made outer the owner of a string, and a raw VARIANT has no destructor to
    // free it.
    VariantClear(&outer);

    VARIANT dangling;
    VariantInit(&dangling);
    dangling.vt = VT_BYREF | VT_I4;
    EXPECT_EQ(VariantCopyInd(&copy, &dangling), E_INVALIDARG);
}

// The constructor overload alone decides the tag, so the casts and literal suffixes here are what
// is being tested.
TEST(Variant, WrapperConstructorsPickThePlatformTypes) {
    EXPECT_EQ(Variant(true).boolVal, VARIANT_TRUE);
    EXPECT_EQ(Variant(static_cast<signed char>(-3)).vt, VT_I1);
    EXPECT_EQ(Variant(static_cast<unsigned char>(3)).vt, VT_UI1);
    EXPECT_EQ(Variant(static_cast<short>(3)).vt, VT_I2);
    EXPECT_EQ(Variant(static_cast<unsigned short>(3)).vt, VT_UI2);
    EXPECT_EQ(Variant(3).vt, VT_I4);
    EXPECT_EQ(Variant(3u).vt, VT_UI4);
    EXPECT_EQ(Variant(3LL).vt, VT_I8);
    EXPECT_EQ(Variant(3ULL).vt, VT_UI8);
    EXPECT_EQ(Variant(1.5f).vt, VT_R4);
    EXPECT_EQ(Variant(1.5).vt, VT_R8);
    EXPECT_EQ(Variant::FromDate(2.0).vt, VT_DATE);
    EXPECT_EQ(Variant::FromError(E_FAIL).scode, E_FAIL);
    EXPECT_EQ(Variant::FromCurrencyUnits(15000).cyVal.int64, 15000);
    EXPECT_EQ(Variant::Null().vt, VT_NULL);
    EXPECT_EQ(Variant(u"abc").Text(), u"abc");
}

TEST(Variant, WrapperCopiesMovesAndDetaches) {
    Variant original(u"value");
    Variant copy = original;
    EXPECT_NE(copy.bstrVal, original.bstrVal);
    Variant moved = std::move(copy);
    // The moved-from variant has to be empty, or both would free the same string.
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_EQ(moved.Text(), u"value");
    moved = original;
    EXPECT_EQ(moved.Text(), u"value");
    moved = Variant(7);
    EXPECT_EQ(moved.lVal, 7);

    VARIANT out;
    ASSERT_EQ(original.Detach(&out), S_OK);
    EXPECT_EQ(original.vt, VT_EMPTY);
    EXPECT_EQ(out.vt, VT_BSTR);
    Variant adopted;
    adopted.Attach(out);
    // Attach takes the string over and empties out, so only adopted is left to free it and out
    // needs no clearing.
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(adopted.Text(), u"value");
    ASSERT_EQ(adopted.ChangeType(VT_BSTR), S_OK);
    EXPECT_EQ(adopted.Clear(), S_OK);
    EXPECT_EQ(adopted.vt, VT_EMPTY);
}

}  // namespace
