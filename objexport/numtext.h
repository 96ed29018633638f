// Number text of the OBJ file: singles in the general form with at most 7 significant digits
// ("33.33334", "1E-05", "1E+07"), always with "." whatever the locale, and plain integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellumar {

// The longest text WriteFloatText produces, "-1.234567E-45".
constexpr size_t kMaxFloatText = 13;
// The longest text WriteUInt produces, "4294967295".
constexpr size_t kMaxUIntText = 10;

// Writes v (finite) and returns the end. Both zeros give "0". out needs space for kMaxFloatText
// bytes; those past the end may be overwritten.
char* WriteFloatText(char* out, float v);

// The same text by way of std::to_chars(general, 7); the yardstick WriteFloatText is held to.
char* WriteFloatTextReference(char* out, float v);

// Decimal digits of v, no sign, no leading zeros. out needs space for kMaxUIntText bytes; those
// past the end may be overwritten.
char* WriteUInt(char* out, uint32_t v);

// The longest text WriteUIntTriple produces, "4294967295/4294967295/4294967295".
constexpr size_t kMaxUIntTripleText = 3 * kMaxUIntText + 2;

// "v/v/v", as a face corner names its position, texture and normal by one number. out needs
// space for kMaxUIntTripleText bytes; those past the end may be overwritten.
char* WriteUIntTriple(char* out, uint32_t v);

}  // namespace vellumar
