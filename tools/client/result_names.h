// Names and plain-word explanations of the result codes a client meets, so that a person
// reading the client's output sees "OPC_E_UNKNOWNITEMID (0xC0040007): ..." rather than a bare
// number, and names of the VARIANT types as OPC tools spell them ("VT_R8", "VT_ARRAY|VT_I2").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/oletypes.h"
#include "platform/win32/winerror.h"

namespace client {

// The symbolic name of a result code ("S_OK", "OPC_E_BADTYPE", "HRESULT_FROM_WIN32(2)"), or
// the code in hex ("0x12345678") when it has none.
std::string ResultName(HRESULT result);

// A short explanation in plain words, empty when there is none for this code.
std::string_view ResultExplanation(HRESULT result);

// "NAME (0xXXXXXXXX)", followed by ": explanation" when there is one. For a known success
// code only the name ("S_OK") is given.
std::string DescribeResult(HRESULT result);

// "VT_R8", "VT_ARRAY|VT_I2", "VT_BYREF|VT_BSTR"; an unknown base type as "VT_0x0042".
std::string VarTypeName(VARTYPE type);

// Reads a type given on the command line: "VT_R8", "r8", "VT_ARRAY|VT_I2", "array|i2",
// without regard to case. Only types a VARIANT value can carry by value are accepted.
std::optional<VARTYPE> ParseVarTypeName(std::string_view text);

// The quality word as words: "good", "bad: comm failure", "uncertain: last usable", with the
// limit bits when set (" (low limited)").
std::string QualityText(WORD quality);

}  // namespace client
