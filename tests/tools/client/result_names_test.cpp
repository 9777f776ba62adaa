/*
 * Checks the texts the client prints for HRESULTs, VARTYPEs and OPC quality words, and the reading
 * of type names back from the command line. Most of it is tables of input and expected text, run
 * through parameterized tests. The single tests add type spellings that must be refused and
 * quality words put together from several bit groups.
 */
#include <gtest/gtest.h>

#include "tools/client/result_names.h"

namespace client {
namespace {

struct DescribedResult {
    HRESULT result;
    const char* description;
};

class ResultDescription : public ::testing::TestWithParam<DescribedResult> {};

TEST_P(ResultDescription, NamesTheCodeAndSaysItInWords) {
    EXPECT_EQ(DescribeResult(GetParam().result), GetParam().description);
}

// S_OK and S_FALSE stand alone, while known codes add the number and a sentence. Win32 errors are
// recognised inside their HRESULT wrapper: 4242 is 0x1092, so it becomes 0x80071092 and, having no
// name here, is shown by its number. A code of no known form is just its hex value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultDescription,
    ::testing::Values(
        DescribedResult{S_OK, "S_OK"}, DescribedResult{S_FALSE, "S_FALSE"},
        DescribedResult{OPC_E_UNKNOWNITEMID,
                        "OPC_E_UNKNOWNITEMID (0xC0040007): the item identifier is not in the server's address space"},
        DescribedResult{OPC_S_UNSUPPORTEDRATE, "OPC_S_UNSUPPORTEDRATE (0x0004000D): the server revised the requested update rate"},
        DescribedResult{DISP_E_OVERFLOW, "DISP_E_OVERFLOW (0x8002000A): the value is out of range for the requested type"},
        DescribedResult{HResultFromWin32(ERROR_COUNTER_TIMEOUT),
                        "ERROR_COUNTER_TIMEOUT (0x80070461): the PLC did not answer in time"},
        DescribedResult{HResultFromWin32(WSAECONNREFUSED),
                        "WSAECONNREFUSED (0x8007274D): network error talking to the PLC"},
        DescribedResult{HResultFromWin32(4242), "HRESULT_FROM_WIN32(4242) (0x80071092)"},
        DescribedResult{MakeHResult(0x87654321), "0x87654321"}));

struct TypeName {
    VARTYPE type;
    const char* name;
};

class VarTypeNames : public ::testing::TestWithParam<TypeName> {};

// Both directions are checked with the same pair, so a name that is printed can also be typed.
TEST_P(VarTypeNames, RoundTrip) {
    EXPECT_EQ(VarTypeName(GetParam().type), GetParam().name);
    EXPECT_EQ(ParseVarTypeName(GetParam().name), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Cases, VarTypeNames,
                         ::testing::Values(TypeName{VT_R8, "VT_R8"}, TypeName{VT_BSTR, "VT_BSTR"},
                                           TypeName{VT_UI4, "VT_UI4"}, TypeName{VT_BOOL, "VT_BOOL"},
                                           TypeName{VT_ARRAY | VT_I2, "VT_ARRAY|VT_I2"}, TypeName{VT_DATE, "VT_DATE"}));

// Typed names may be in lower case and leave out "VT_". Parsing is stricter than printing:
// VT_BYREF|VT_I4 is printed in full and an unnamed number as hex, but vectors, objects, an array
// of VT_EMPTY and empty text are refused.
TEST(VarTypeNames, CommandLineSpellings) {
    EXPECT_EQ(ParseVarTypeName("r4"), VARTYPE(VT_R4));
    EXPECT_EQ(ParseVarTypeName("array|ui2"), VARTYPE(VT_ARRAY | VT_UI2));
    EXPECT_FALSE(ParseVarTypeName("VT_VECTOR|VT_I2"));
    EXPECT_FALSE(ParseVarTypeName("VT_DISPATCH"));
    EXPECT_FALSE(ParseVarTypeName("VT_ARRAY|VT_EMPTY"));
    EXPECT_FALSE(ParseVarTypeName(""));
    EXPECT_EQ(VarTypeName(VT_BYREF | VT_I4), "VT_BYREF|VT_I4");
    EXPECT_EQ(VarTypeName(0x42), "VT_0x0042");
}

// The low byte has three parts: two bits for the class, four for the sub-status and two for the
// limit. 0x55 is 0x40 + 0x14 + 0x01: uncertain, engineering units exceeded, low limited. The class
// bits of 0x80 have no meaning in OPC, hence "not valid".
TEST(QualityText, ClassSubStatusAndLimit) {
    EXPECT_EQ(QualityText(0xC0), "good");
    EXPECT_EQ(QualityText(0x18), "bad: comm failure");
    EXPECT_EQ(QualityText(0x04), "bad: config error");
    EXPECT_EQ(QualityText(0x44), "uncertain: last usable value");
    EXPECT_EQ(QualityText(0x55), "uncertain: engineering units exceeded (low limited)");
    EXPECT_EQ(QualityText(0x80), "not valid");
}

}  // namespace
}  // namespace client
