#include "numtext.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vellumar {

namespace {

// The texts are assembled as little-endian words, first character in the lowest byte.
static_assert(std::endian::native == std::endian::little);

constexpr int kPow10Min = -44;
// 10^k for k from kPow10Min, each the nearest double: the decade test needs 10^(E+1) for
// E from -45 to 38, the scaling needs 10^(6-E).
constexpr double kPow10[] = {
    1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32,
    1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19,
    1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,  1e-6,
    1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,
    1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,
    1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,
    1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,
    1e47,  1e48,  1e49,  1e50,  1e51,
};

// The scaled value carries a relative error of at most about 2^-52 (the rounded power of ten
// and the product), under 3e-9 at 10^7. Within this distance of a half the rounding direction
// is not certain, so those values (exact ties among them) go the slow, exact way.
constexpr double kHalfMargin = 1e-7;

// "00" to "99" as two-character words.
constexpr std::array<uint16_t, 100> kPairs = [] {
  std::array<uint16_t, 100> pairs{};
  for (int i = 0; i < 100; ++i) pairs[size_t(i)] = uint16_t(('0' + i / 10) | ('0' + i % 10) << 8);
  return pairs;
}();

constexpr uint64_t kZeroDigits = 0x0030303030303030;  // "0000000"

inline void Store(char* out, uint64_t word) { std::memcpy(out, &word, sizeof word); }

// Seven digits of n (10^6 <= n < 10^7) as one word, the eighth byte 0.
inline uint64_t SevenDigits(uint32_t n) {
  const uint32_t lead = n / 1000000;
  const uint32_t rest = n % 1000000;
  return uint64_t('0' + lead) | uint64_t(kPairs[rest / 10000]) << 8 |
         uint64_t(kPairs[rest / 100 % 100]) << 24 | uint64_t(kPairs[rest % 100]) << 40;
}

// The low `bytes` bytes of a word.
inline uint64_t LowBytes(uint64_t word, int bytes) { return word & ((uint64_t(1) << 8 * bytes) - 1); }

}  // namespace

char* WriteFloatTextReference(char* out, float v) {
  if (v == 0.0f) {
    *out = '0';
    return out + 1;
  }
  char* end = std::to_chars(out, out + kMaxFloatText, v, std::chars_format::general, 7).ptr;
  for (char* p = out; p != end; ++p)
    if (*p == 'e') *p = 'E';
  return end;
}

// Every store below stays within kMaxFloatText bytes of the start, as callers reserve no more;
// bytes past the returned end may be overwritten.
char* WriteFloatText(char* out, float v) {
  if (v == 0.0f) {
    *out = '0';
    return out + 1;
  }
  if (!std::isfinite(v)) [[unlikely]]
    return WriteFloatTextReference(out, v);

  const double d = std::fabs(double(v));
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  // floor(e2 * log10(2)) is the decimal exponent or one below it; float subnormals are normal
  // doubles, so this holds for them too.
  const int e2 = int(bits >> 52) - 1023;
  const int below = (e2 * 78913) >> 18;
  int exp10 = below + (d >= kPow10[below + 1 - kPow10Min]);

  const double scaled = d * kPow10[6 - exp10 - kPow10Min];
  uint32_t n = uint32_t(scaled);
  const double frac = scaled - double(n);
  if (std::fabs(frac - 0.5) < kHalfMargin) [[unlikely]]
    return WriteFloatTextReference(out, v);
  n += frac > 0.5;
  // A value just below a power of ten either rounds up to it or was put in the decade below it
  // by the test above, which is inexact for negative powers; both end here or at 10^6.
  if (n == 10000000) {
    n = 1000000;
    ++exp10;
  }

  *out = '-';
  out += std::signbit(v);

  const uint64_t digits = SevenDigits(n);
  // The lead digit is never 0, so the highest nonzero byte of this marks the last digit kept.
  const int kept = 8 - std::countl_zero(digits ^ kZeroDigits) / 8;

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
    // "0." and -exp10 - 1 zeros before the digits; a word and at most four bytes more.
    const int lead = 1 - exp10;
    const uint64_t prefix = 0x3030303030302E30;  // "0.000000"
    Store(out, LowBytes(prefix, lead) | digits << 8 * lead);
    const uint32_t spill = uint32_t(digits >> (64 - 8 * lead));
    std::memcpy(out + 8, &spill, sizeof spill);
    return out + lead + kept;
  }
  // d.ddddddE+XX: the lead digit, the point when more digits follow, then the exponent.
  const int mantissa = kept > 1 ? kept + 1 : 1;
  Store(out, (digits & 0xFF) | uint64_t('.') << 8 | (digits >> 8) << 16);
  const uint32_t exponent = uint32_t('E') | uint32_t(exp10 < 0 ? '-' : '+') << 8 |
                            uint32_t(kPairs[size_t(std::abs(exp10))]) << 16;
  std::memcpy(out + mantissa, &exponent, sizeof exponent);
  return out + mantissa + 4;
}

char* WriteUInt(char* out, uint32_t v) {
  return std::to_chars(out, out + kMaxUIntText, v).ptr;
}

}  // namespace vellumar
