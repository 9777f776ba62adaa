// Conversion of one field's text to the type of its column. Every converter takes the field
// text as the row split left it and answers whether it converted; a text that does not convert
// leaves the column's empty value (0, off or 0.0), which is also what an empty field gives.
// Blanks and tabs around a number are ignored; nothing else is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A signed 32-bit decimal number: an optional sign and the digits 0 to 9. "12abc", "1.0",
// "0x10" and numbers outside -2147483648 to 2147483647 do not convert.
bool ParseIntegerField(std::u16string_view text, std::int32_t& value) noexcept;

// A real number: an optional sign, digits with at most one decimal separator, an optional
// exponent (e or E, an optional sign, digits). The decimal separator is '.'; ',' is accepted
// too, for files written where the comma is the decimal separator (such a field is quoted, since
// an unquoted comma separates fields). Values beyond the range of a double, infinities and
// not-a-number do not convert.
bool ParseRealField(std::u16string_view text, double& value) noexcept;

// On or off: the words true and false in any letter case, or a number as ParseRealField reads
// it, where 0 is off and every other number on.
bool ParseOnOffField(std::u16string_view text, bool& value) noexcept;

// How many characters of `text` fit into `capacity` characters without splitting a surrogate
// pair: capacity itself, or one less when the cut would leave the first half of a pair.
std::size_t FittingTextLength(std::u16string_view text, std::size_t capacity) noexcept;
