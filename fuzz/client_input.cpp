// Fuzzes what a person types into the command-line client: the words of a command line and the
// value text of a write. Neither may crash; a command line is either a request or an error in
// words, never both or neither; a value either converts to exactly the type asked for or fails
// with one of the conversion's documented codes.
//
// Input: the first byte chooses the mode (bit 0 clear: command line, the rest split into words
// at NUL bytes; set: value text) and, for value text, the type (the byte above bit 0 indexes
// kTypes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/command_line.h"
#include "tools/client/value_parse.h"

namespace {

constexpr std::size_t kMaxBytes = 4096;

constexpr VARTYPE kTypes[] = {VT_BOOL, VT_I1,   VT_UI1, VT_I2,   VT_UI2, VT_I4,
                              VT_UI4,  VT_I8,   VT_UI8, VT_R4,   VT_R8,  VT_CY,
                              VT_DATE, VT_BSTR, VT_EMPTY, VT_VARIANT, VT_ARRAY | VT_R8, VT_ARRAY | VT_BSTR,
                              VT_ARRAY | VT_I2, VT_ARRAY | VT_BOOL, VT_ARRAY | VT_DATE, 0x7FFF};

void Require(bool condition) {
    if (!condition) std::abort();
}

void CommandLine(std::string_view bytes) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\0') {
            words.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    const client::ParseOutcome outcome = client::ParseCommandLine(words);
    Require(outcome.request.has_value() != !outcome.error.empty());
}

void ValueText(VARTYPE type, std::string_view text) {
    Variant value;
    const HRESULT hr = client::ParseValueText(text, type, value);
    if (hr == S_OK) {
        Require(value.vt == type);
        return;
    }
    Require(hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == E_INVALIDARG || hr == E_OUTOFMEMORY ||
            hr == DISP_E_BADVARTYPE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxBytes) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        CommandLine(rest);
    } else {
        ValueText(kTypes[(data[0] >> 1) % (sizeof kTypes / sizeof kTypes[0])], rest);
    }
    return 0;
}
