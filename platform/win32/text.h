// UTF-8 <-> UTF-16 conversion for the edges of the server (file paths, trace lines, terminal
// output); inside, text is UTF-16. Invalid input never fails a conversion: each ill-formed
// sequence (in UTF-8: each maximal ill-formed subpart; in UTF-16: each unpaired surrogate)
// becomes U+FFFD, so no data after it is lost.
#pragma once

#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
