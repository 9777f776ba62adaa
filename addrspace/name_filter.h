// The name filter of a browse: OPC wildcard matching as the OPC DA standard describes it.
//
//   *          any run of characters, also none
//   ?          exactly one character
//   #          exactly one digit 0-9
//   [list]     one character of the list; "a-z" inside a list is a range
//   [!list]    one character not in the list
//   other      itself (under the name comparison's case rule)
//
// An empty filter matches every name. A "[" without its closing "]" stands for itself. The
// match runs in time proportional to pattern length times name length, whatever the input.
#pragma once

#include <string_view>

bool MatchNameFilter(std::u16string_view name, std::u16string_view filter) noexcept;
bool MatchNameFilter(std::u16string_view name, std::u16string_view filter, bool caseSensitive) noexcept;
