// Small builders for the value tests: typed vectors with a chosen lower bound, and readers
// that take them apart again without going through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/automation/safearray.h"
#include "platform/automation/variant.h"

namespace value_test {

// A VT_ARRAY|vt vector holding `values`, each stored as its raw bits of type T.
template <class T>
Variant MakeVector(VARTYPE vt, LONG lowerBound, std::initializer_list<T> values) {
    Variant result;
    SAFEARRAY* array = SafeArrayCreateVector(vt, lowerBound, static_cast<ULONG>(values.size()));
    EXPECT_NE(array, nullptr);
    if (array == nullptr) return result;
    LONG index = lowerBound;
    for (T value : values) {
        EXPECT_EQ(SafeArrayPutElement(array, &index, &value), S_OK);
        ++index;
    }
    result.vt = VT_ARRAY | vt;
    result.parray = array;
    return result;
}

inline Variant MakeTextVector(LONG lowerBound, std::initializer_list<std::u16string> texts) {
    Variant result;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, lowerBound, static_cast<ULONG>(texts.size()));
    EXPECT_NE(array, nullptr);
    LONG index = lowerBound;
    for (const std::u16string& text : texts) {
        Bstr bstr(text);
        EXPECT_EQ(SafeArrayPutElement(array, &index, bstr.Get()), S_OK);
        ++index;
    }
    result.vt = VT_ARRAY | VT_BSTR;
    result.parray = array;
    return result;
}

// A 2 x 2 VT_I4 array (two dimensions, so never a vector).
inline Variant MakeMatrix() {
    Variant result;
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    result.parray = SafeArrayCreate(VT_I4, 2, bounds);
    EXPECT_NE(result.parray, nullptr);
    result.vt = VT_ARRAY | VT_I4;
    return result;
}

inline LONG LowerBoundOf(const VARIANT& value) {
    LONG bound = -999;
    EXPECT_EQ(SafeArrayGetLBound(value.parray, 1, &bound), S_OK);
    return bound;
}

// The elements of a vector of T, in index order.
template <class T>
std::vector<T> ElementsOf(const VARIANT& value) {
    std::vector<T> elements;
    if ((value.vt & VT_ARRAY) == 0 || value.parray == nullptr) {
        ADD_FAILURE() << "not an array: vt " << value.vt;
        return elements;
    }
    LONG lower = 0;
    LONG upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(value.parray, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(value.parray, 1, &upper), S_OK);
    for (LONG index = lower; index <= upper; ++index) {
        T element{};
        EXPECT_EQ(SafeArrayGetElement(value.parray, &index, &element), S_OK);
        elements.push_back(element);
    }
    return elements;
}

inline std::vector<std::u16string> TextsOf(const VARIANT& value) {
    std::vector<std::u16string> texts;
    for (BSTR text : ElementsOf<BSTR>(value)) {
        texts.emplace_back(BstrView(text));
        SysFreeString(text);
    }
    return texts;
}

inline Variant Text(std::u16string_view text) { return Variant(text); }

}  // namespace value_test
