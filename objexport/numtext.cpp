#include "numtext.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "compat.h"

namespace vellumar {

namespace {

// The texts are assembled in words, first character in the lowest byte.
static_assert(std::endian::native == std::endian::little);

constexpr int kPow10Min = -33;
// 10^k for k from kPow10Min, each the nearest double: the scaling needs 10^(5-b) and 10^(6-b)
// for b = floor(e2 * log10(2)) from -45 to 38.
constexpr double kPow10[] = {
    1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21,
    1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,
    1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,
    1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,
    1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
    1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,
    1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,
};

// A scaled value below 10^7 is off by at most about 2^-52 of itself (the rounded power of ten
// and the rounded product), under 3e-9. Within this distance of a half the rounding direction is
// not certain, so those values, exact ties among them, take the exact way.
constexpr double kHalfMargin = 1e-7;

// Adding 2^52 to a double below 2^52 rounds it to an integer, which then fills the low bits.
constexpr double kRoundToInteger = 4503599627370496.0;

// "00" to "99" as two-character words.
constexpr std::array<uint16_t, 100> kPairs = [] {
  std::array<uint16_t, 100> pairs{};
  for (int i = 0; i < 100; ++i) pairs[size_t(i)] = uint16_t(('0' + i / 10) | ('0' + i % 10) << 8);
  return pairs;
}();

constexpr uint64_t kZeroDigits = 0x3030303030303030;  // "00000000"

inline void Store(char* out, uint64_t word) {
  std::memcpy(out, &word, sizeof word);
}
inline void Store(char* out, uint32_t word) {
  std::memcpy(out, &word, sizeof word);
}

// The eight digits of n < 10^8, leading zeros included, as one word. n / 10^6 in fixed point with
// 52 fraction bits is too large by less than 1.5e-8, under the 10^-6 that would change a digit,
// so each product of the fraction by 100 brings the next two digits above the point exactly.
inline uint64_t EightDigits(uint32_t n) {
  constexpr uint64_t kFraction = (uint64_t(1) << 52) - 1;
  const uint64_t first = uint64_t(n) * 4503599628;  // ceil(2^52 / 10^6)
  const uint64_t second = (first & kFraction) * 100;
  const uint64_t third = (second & kFraction) * 100;
  const uint64_t fourth = (third & kFraction) * 100;
  return uint64_t(kPairs[first >> 52]) | uint64_t(kPairs[second >> 52]) << 16 |
         uint64_t(kPairs[third >> 52]) << 32 | uint64_t(kPairs[fourth >> 52]) << 48;
}

// The low `bytes` bytes of a word.
inline uint64_t LowBytes(uint64_t word, int bytes) {
  return word & ((uint64_t(1) << 8 * bytes) - 1);
}

}  // namespace

char* WriteFloatTextReference(char* out, float v) {
  if (v == 0.0f) {
    *out = '0';
    return out + 1;
  }
  char* end = FloatToCharsGeneral(out, out + kMaxFloatText, v, 7).ptr;
  for (char* p = out; p != end; ++p)
    if (*p == 'e') *p = 'E';
  return end;
}

// Every store stays within the kMaxFloatText bytes callers reserve.
char* WriteFloatText(char* out, float v) {
  const uint32_t magnitude = BitCast<uint32_t>(v) & 0x7FFFFFFF;
  // Both zeros wrap around to the top, beside the infinities and NaNs.
  if (magnitude - 1 >= 0x7F7FFFFF) [[unlikely]] {
    if (magnitude == 0) {
      *out = '0';
      return out + 1;
    }
    return WriteFloatTextReference(out, v);
  }

  // Float subnormals are normal doubles, so the double's exponent e2 holds for every value, and
  // floor(e2 * log10(2)) is the decimal exponent or one below it.
  const double d = std::fabs(double(v));
  const int e2 = int(BitCast<uint64_t>(d) >> 52) - 1023;
  const int below = (e2 * 78913) >> 18;
  // Seven digits at both candidate exponents, chosen between after rounding, so that no
  // multiplication waits for a decade test.
  const double low = d * kPow10[6 - below - kPow10Min];
  const double high = d * kPow10[5 - below - kPow10Min];
  const double low_rounded = low + kRoundToInteger;
  const double high_rounded = high + kRoundToInteger;
  const uint32_t low_n = uint32_t(BitCast<uint64_t>(low_rounded));
  const uint32_t high_n = uint32_t(BitCast<uint64_t>(high_rounded));
  // low rounds to 10^7 or more exactly when the value has a decimal exponent above `below` or
  // rounds up to one, and 9999999.5 is the rounding boundary between the two. Which one varies
  // with the mantissa, so both candidates are tested near a half instead of waiting for the
  // choice; the one not chosen only adds a rare needless fallback.
  const bool up = low_n >= 10000000;
  const double low_off = std::fabs(low - (low_rounded - kRoundToInteger));
  const double high_off = std::fabs(high - (high_rounded - kRoundToInteger));
  const bool unsure =
      std::max(low_off, high_off) > 0.5 - kHalfMargin || std::fabs(low - 9999999.5) < kHalfMargin;
  if (unsure) [[unlikely]]
    return WriteFloatTextReference(out, v);
  uint32_t n = low_n ^ ((low_n ^ high_n) & -uint32_t(up));  // a select GCC keeps branch-free
  int exp10 = below + up;
  if (n == 10000000) {
    n = 1000000;
    ++exp10;
  }

  *out = '-';
  out += BitCast<uint32_t>(v) >> 31;

  const uint64_t digits = EightDigits(n) >> 8;  // seven, the eighth byte 0
  // The lead digit is never 0, so the highest byte that is not '0' holds the last digit kept.
  const int kept = (std::bit_width(digits ^ (kZeroDigits >> 8)) + 7) / 8;

  if (exp10 >= 0 && exp10 <= 6) {
    const int whole = exp10 + 1;
    if (kept <= whole) {
      Store(out, digits);
      return out + whole;
    }
    Store(out, LowBytes(digits, whole) | uint64_t('.') << 8 * whole |
                   (digits >> 8 * whole) << 8 * (whole + 1));
    return out + kept + 1;
  }
  if (exp10 < 0 && exp10 >= -4) {
    // "0." and -exp10 - 1 zeros before the digits: a word and at most four bytes more.
    const int lead = 1 - exp10;
    const uint64_t prefix = 0x3030303030302E30;  // "0.000000"
    Store(out, LowBytes(prefix, lead) | digits << 8 * lead);
    Store(out + 8, uint32_t(digits >> (64 - 8 * lead)));
    return out + lead + kept;
  }
  // The lead digit, the point when more digits follow, then E, the sign and two digits.
  const int mantissa = kept > 1 ? kept + 1 : 1;
  Store(out, (digits & 0xFF) | uint64_t('.') << 8 | (digits >> 8) << 16);
  Store(out + mantissa, uint32_t('E') | uint32_t(exp10 < 0 ? '-' : '+') << 8 |
                            uint32_t(kPairs[size_t(std::abs(exp10))]) << 16);
  return out + mantissa + 4;
}

namespace {

// The digits of v < 10^8 without leading zeros, first in the lowest byte, and their count.
struct UIntWord {
  uint64_t digits;
  int length;
};
inline UIntWord ShortUIntWord(uint32_t v) {
  const uint64_t digits = EightDigits(v);
  // The leading zeros are the low bytes equal to '0'; the top byte always counts as a digit, so
  // that 0 itself keeps one.
  const int zeros = std::countr_zero((digits ^ kZeroDigits) | uint64_t(1) << 56) / 8;
  return {digits >> 8 * zeros, 8 - zeros};
}

// Nine or ten digits, rare among a face's numbers: apart, so that the short way saves no
// registers on every corner for it.
[[gnu::cold, gnu::noinline]] char* WriteLongUIntTriple(char* out, uint32_t v) {
  const auto length = size_t(WriteUInt(out, v) - out);
  char* second = out + length + 1;
  out[length] = '/';
  std::memcpy(second, out, length);
  second[length] = '/';
  std::memcpy(second + length + 1, out, length);
  return out + 3 * length + 2;
}

}  // namespace

// Every store stays within the kMaxUIntText bytes callers reserve.
char* WriteUInt(char* out, uint32_t v) {
  if (v >= 100000000) [[unlikely]] {
    const uint32_t top = v / 100000000;
    const uint16_t pair = kPairs[top];
    if (top >= 10) {
      std::memcpy(out, &pair, sizeof pair);
      out += 2;
    } else {
      *out++ = char(pair >> 8);
    }
    Store(out, EightDigits(v % 100000000));
    return out + 8;
  }
  const UIntWord w = ShortUIntWord(v);
  Store(out, w.digits);
  return out + w.length;
}

// The digits are kept in a register and stored three times: read back from memory after one
// store, they would wait for that store on every corner of every face.
char* WriteUIntTriple(char* out, uint32_t v) {
  if (v >= 100000000) [[unlikely]]
    return WriteLongUIntTriple(out, v);
  const UIntWord w = ShortUIntWord(v);
  const auto length = size_t(w.length);
  Store(out, w.digits);
  out[length] = '/';
  Store(out + length + 1, w.digits);
  out[2 * length + 1] = '/';
  Store(out + 2 * length + 2, w.digits);
  return out + 3 * length + 2;
}

}  // namespace vellumar
