// VariantChangeType on what is not a plain scalar: references, arrays, interfaces, and the
// promise that a failure leaves the destination as it was.
#include <gtest/gtest.h>

#include "platform/automation/dispatch.h"
#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"
#include "platform/com/comobject.h"
#include "tests/platform/automation/variant_test_support.h"

namespace {

using namespace automation_test;

TEST(ChangeTypeReferences, SourcesAreReadThrough) {
    LONG number = 5;
    Variant reference;
    // References are built by hand: the type carries VT_BYREF, and the union holds the address of
    // a value that the Variant does not own.
    reference.vt = VT_BYREF | VT_I4;
    reference.plVal = &number;
    Variant out;
    ASSERT_EQ(VariantChangeType(&out, &reference, 0, VT_R8), S_OK);
    EXPECT_EQ(out.vt, VT_R8);
    EXPECT_EQ(out.dblVal, 5.0);

    BSTR text = SysAllocString(u"12");
    reference.vt = VT_BYREF | VT_BSTR;
    reference.pbstrVal = &text;
    ASSERT_EQ(VariantChangeType(&out, &reference, 0, VT_I2), S_OK);
    EXPECT_EQ(out.iVal, 12);
    // In place: the reference becomes a value and the referenced string stays its owner's.
    ASSERT_EQ(VariantChangeType(&reference, &reference, 0, VT_BSTR), S_OK);
    EXPECT_EQ(reference.vt, VT_BSTR);
    // A different pointer means that reference owns its own copy, so freeing text below does not
    // touch it.
    EXPECT_NE(reference.bstrVal, text);
    SysFreeString(text);

    // Two steps are needed here: the reference leads to inner, and then inner's text is parsed.
    Variant inner(u"7");
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
    ASSERT_EQ(VariantChangeType(&out, &outer, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 7);

    DECIMAL decimal = number_text::MakeDecimal(true, 25, 1);
    // The in-place conversion left a string that reference owns. Clearing frees it, where
    // overwriting vt alone would leak it.
    reference.Clear();
    reference.vt = VT_BYREF | VT_DECIMAL;
    reference.pdecVal = &decimal;
    ASSERT_EQ(VariantChangeType(&out, &reference, 0, VT_I4), S_OK);
    // 25 with a scale of 1 and a minus sign is -2.5, and the half goes to the even neighbour, -2.
    EXPECT_EQ(out.lVal, -2);
    // Leaves the destructor nothing to act on, since the DECIMAL is a local.
    reference.vt = VT_EMPTY;
}

TEST(ChangeTypeReferences, BrokenReferencesAreRefused) {
    Variant out;
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_BYREF | VT_I4;
    EXPECT_EQ(VariantChangeType(&out, &reference, 0, VT_R8), E_INVALIDARG);
    VARIANT innermost;
    VariantInit(&innermost);
    VARIANT inner;
    // A reference to a VARIANT may not lead to another such reference; only one level is followed.
    inner.vt = VT_BYREF | VT_VARIANT;
    inner.pvarVal = &innermost;
    reference.vt = VT_BYREF | VT_VARIANT;
    reference.pvarVal = &inner;
    EXPECT_EQ(VariantChangeType(&out, &reference, 0, VT_R8), E_INVALIDARG);
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 15;
    EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_R8), DISP_E_BADVARTYPE);
    // A missing destination is reported before the source's bad type, so the same source now gives
    // E_INVALIDARG.
    EXPECT_EQ(VariantChangeType(nullptr, &bad, 0, VT_R8), E_INVALIDARG);
    EXPECT_EQ(VariantChangeType(&out, nullptr, 0, VT_R8), E_INVALIDARG);
}

TEST(ChangeTypeFailure, DestinationIsLeftAsItWas) {
    // Each target refuses this text, whether because it does not parse, because no such conversion
    // exists or because the type is not known.
    for (VARTYPE target : {VARTYPE(VT_I4), VARTYPE(VT_R8), VARTYPE(VT_DATE), VARTYPE(VT_DECIMAL), VARTYPE(VT_CY),
                           VARTYPE(VT_BOOL), VARTYPE(VT_ERROR), VARTYPE(VT_NULL), VARTYPE(15)}) {
        Variant destination(u"keep");
        const Variant source(u"not a number");
        EXPECT_TRUE(FAILED(VariantChangeType(&destination, &source, 0, target))) << target;
        // The destination owns a string, so the conversion has to succeed before the old value is
        // freed.
        EXPECT_EQ(destination.Text(), u"keep") << target;
    }
    // The number-to-number path too, into a destination holding a plain value.
    Variant destination(123);
    const Variant huge(1e300);
    EXPECT_EQ(VariantChangeType(&destination, &huge, 0, VT_I2), DISP_E_OVERFLOW);
    EXPECT_EQ(destination.vt, VT_I4);
    EXPECT_EQ(destination.lVal, 123);
    // Source and destination are the same object here, so clearing the destination early would
    // also destroy the input.
    Variant inPlace(1e300);
    EXPECT_EQ(VariantChangeType(&inPlace, &inPlace, 0, VT_UI1), DISP_E_OVERFLOW);
    EXPECT_EQ(inPlace.dblVal, 1e300);
}

TEST(ChangeTypeFailure, LockedArrayInTheDestinationIsNotFreed) {
    Variant destination;
    destination.vt = VT_ARRAY | VT_I4;
    destination.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    SafeArrayLock(destination.parray);
    const Variant source(1);
    // The conversion itself would succeed, but the old value must be released first and a locked
    // array cannot be. The error is passed back and the destination keeps its array.
    EXPECT_EQ(VariantChangeType(&destination, &source, 0, VT_R8), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(destination.vt, VT_ARRAY | VT_I4);
    // Without this the Variant's destructor could not free the array.
    SafeArrayUnlock(destination.parray);
}

TEST(ChangeTypeSuccess, OwnedDestinationIsFreed) {
    // A leak here would show in the sanitizer build.
    Variant destination(u"old text");
    const Variant source(2.5);
    ASSERT_EQ(VariantChangeType(&destination, &source, 0, VT_I4), S_OK);
    EXPECT_EQ(destination.lVal, 2);
    // The text has to be read before it is freed, because the result replaces it in the same
    // Variant. The spaces around 42 are ignored.
    Variant text(u"  42 ");
    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_UI1), S_OK);
    EXPECT_EQ(text.vt, VT_UI1);
    EXPECT_EQ(text.bVal, 42);
}

// Builds a zero-based array by converting each LONG to vt, so {1, 2} with VT_BSTR becomes the
// strings "1" and "2". The returned Variant owns the array.
Variant VectorOf(VARTYPE vt, std::initializer_list<LONG> values) {
    Variant array;
    array.vt = VT_ARRAY | vt;
    array.parray = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    LONG index = 0;
    for (LONG value : values) {
        Variant element(value);
        element.ChangeType(vt);
        // SafeArrayPutElement wants the BSTR itself for strings and an address for scalars. The
        // scalar fields share one union, so llVal's address serves whichever of them vt selects.
        if (vt == VT_BSTR)
            SafeArrayPutElement(array.parray, &index, element.bstrVal);
        else
            SafeArrayPutElement(array.parray, &index, &element.llVal);
        ++index;
    }
    return array;
}

TEST(ChangeTypeArrays, SameTypeIsADeepCopy) {
    const Variant source = VectorOf(VT_BSTR, {1, 2});
    Variant copy;
    ASSERT_EQ(VariantChangeType(&copy, &source, 0, VT_ARRAY | VT_BSTR), S_OK);
    ASSERT_NE(copy.parray, source.parray);
    LONG index = 1;
    Bstr element;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, element.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(element, std::u16string_view(u"2"));
}

TEST(ChangeTypeArrays, OtherShapesAreMismatches) {
    const Variant source = VectorOf(VT_I4, {1, 2});
    Variant out;
    // Arrays are not converted element by element, even where each LONG would fit a double, and
    // they do not turn into a scalar or text.
    EXPECT_EQ(VariantChangeType(&out, &source, 0, VT_ARRAY | VT_R8), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &source, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &source, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    // Becoming empty takes nothing from the source, so the array's shape does not matter.
    ASSERT_EQ(VariantChangeType(&out, &source, 0, VT_EMPTY), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST(ChangeTypeArrays, TextAndByteArraysTradeTheirBytes) {
    const Variant text(u"AB");
    Variant bytes;
    ASSERT_EQ(VariantChangeType(&bytes, &text, 0, VT_ARRAY | VT_UI1), S_OK);
    // Two UTF-16 units make four bytes, with no terminator. The low byte comes first, so A is
    // followed by a zero, and the way back pairs the bytes up again.
    ASSERT_EQ(bytes.parray->rgsabound[0].cElements, 4u);
    const BYTE* data = static_cast<const BYTE*>(bytes.parray->pvData);
    EXPECT_EQ(data[0], 'A');
    EXPECT_EQ(data[1], 0);
    EXPECT_EQ(data[2], 'B');
    Variant back;
    ASSERT_EQ(VariantChangeType(&back, &bytes, 0, VT_BSTR), S_OK);
    EXPECT_EQ(back.Text(), u"AB");
}

// A dispatch object for the interface conversions.
class CProbe : public ComObject<CProbe, DispatchObject<CProbe>> {
public:
    // An empty table is enough, because these tests only ask for interfaces and never invoke a
    // member.
    static std::span<const DispatchMember<CProbe>> DispatchMembers() { return {}; }
};

TEST(ChangeTypeInterfaces, ConvertThroughQueryInterfaceOnly) {
    ComPtr<CProbe> probe;
    ASSERT_EQ(MakeComObject(probe), S_OK);
    const Variant dispatch(static_cast<IDispatch*>(probe.Get()));
    Variant unknown;
    ASSERT_EQ(VariantChangeType(&unknown, &dispatch, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(unknown.vt, VT_UNKNOWN);
    // The result must be the object's identity pointer, not merely the IDispatch pointer stored
    // under another type.
    EXPECT_EQ(unknown.punkVal, probe->Identity());
    Variant again;
    ASSERT_EQ(VariantChangeType(&again, &unknown, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(again.pdispVal, static_cast<IDispatch*>(probe.Get()));
    // One reference each for probe, dispatch, unknown and again.
    EXPECT_EQ(probe->ReferenceCount(), 4u);
    Variant scalar;
    // A scalar would have to come from a default value, which an object without members cannot
    // give. VARIANT_NOVALUEPROP rules out that lookup, with the same outcome.
    EXPECT_EQ(VariantChangeType(&scalar, &dispatch, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&scalar, &dispatch, VARIANT_NOVALUEPROP, VT_BSTR), DISP_E_TYPEMISMATCH);

    CountedObject plain;
    const Variant notDispatch(static_cast<IUnknown*>(&plain));
    EXPECT_EQ(VariantChangeType(&scalar, &notDispatch, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    // One reference is the object's own and one is notDispatch's, so the failed query left none
    // behind.
    EXPECT_EQ(plain.references, 2u);
}

}  // namespace
