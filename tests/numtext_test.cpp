#include "numtext.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compat.h"

namespace vellumar {
namespace {

constexpr char kGuard = '\x7f';

std::string Fast(float v) {
  char buf[kMaxFloatText + 3];
  std::memset(buf, kGuard, sizeof buf);
  char* end = WriteFloatText(buf, v);
  // Callers reserve kMaxFloatText bytes and no more.
  for (size_t i = kMaxFloatText; i < sizeof buf; ++i)
    if (buf[i] != kGuard) return "wrote past kMaxFloatText";
  return std::string(buf, end);
}

std::string Reference(float v) {
  char buf[kMaxFloatText];
  return std::string(buf, WriteFloatTextReference(buf, v));
}

// Collects the values whose fast text differs from the reference, with both signs.
class Comparison {
 public:
  void Check(float v) {
    for (float s : {v, -v}) {
      ++checked_;
      const std::string fast = Fast(s);
      const std::string reference = Reference(s);
      if (fast == reference) continue;
      if (++failed_ <= 10) {
        char line[128];
        std::snprintf(line, sizeof line, "0x%08x: \"%s\", reference \"%s\"\n", BitCast<uint32_t>(s),
                      fast.c_str(), reference.c_str());
        report_ += line;
      }
    }
  }
  // The value and its neighbours, one and two steps away.
  void CheckAround(float v) {
    float down = v, up = v;
    Check(v);
    for (int i = 0; i < 2; ++i) {
      down = std::nextafter(down, 0.0f);
      up = std::nextafter(up, std::numeric_limits<float>::infinity());
      Check(down);
      if (std::isfinite(up)) Check(up);
    }
  }
  void Expect() const {
    EXPECT_GT(checked_, 0u);
    EXPECT_EQ(failed_, 0u) << failed_ << " of " << checked_ << " differ:\n" << report_;
  }

 private:
  uint64_t checked_ = 0;
  uint64_t failed_ = 0;
  std::string report_;
};

// The single nearest to mantissa * 10^exponent.
float Parse(const char* mantissa, int exponent) {
  std::string text = mantissa;
  text += 'e';
  text += std::to_string(exponent);
  // Not from_chars, which some libraries lack for floats; the test never sets a locale, so
  // strtof reads the "." as from_chars would.
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  EXPECT_EQ(*end, '\0') << text;
  return v;
}

TEST(FloatText, ExampleTexts) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {float(1.0 / 3) * 100.0f, "33.33334"},
      {float(1.0 / 3), "0.3333333"},
      {0.00001f, "1E-05"},
      {1e7f, "1E+07"},
      {0.00001f * 100.0f, "0.0009999999"},
      {0.1f * 100.0f, "10"},
      {-0.5f * 100.0f, "-50"},
      {0.0f, "0"},
      {-0.0f, "0"},
      {0.0001f, "0.0001"},
      {std::nextafter(0.0001f, 0.0f), "9.999999E-05"},
      {9999999.0f, "9999999"},
      {10000001.0f, "1E+07"},
      {999999.9375f, "999999.9"},
      {999999.96875f, "1000000"},
      {12345.625f, "12345.62"},
      {12345.875f, "12345.88"},
      {10000005.0f, "1E+07"},
      {10000015.0f, "1.000002E+07"},
      {-1.5e-20f, "-1.5E-20"},
      {std::numeric_limits<float>::max(), "3.402823E+38"},
      {-std::numeric_limits<float>::denorm_min(), "-1.401298E-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fast(c.v), c.text) << std::hexfloat << c.v;
    EXPECT_EQ(Reference(c.v), c.text) << std::hexfloat << c.v;
  }
}

TEST(FloatText, SampledPatternsMatchReference) {
  std::mt19937 random(20240607);
  Comparison comparison;
  for (int i = 0; i < 3000000; ++i) {
    const uint32_t bits = uint32_t(random());
    if ((bits >> 23 & 0xFF) == 0xFF) continue;
    comparison.Check(BitCast<float>(bits));
  }
  comparison.Expect();
}

TEST(FloatText, DecadesAndTheirBoundariesMatchReference) {
  Comparison comparison;
  for (int k = -45; k <= 38; ++k) {
    // The power itself, and the values that round up to it from below.
    comparison.CheckAround(Parse("1", k));
    if (k == 38) continue;  // beyond the largest single
    for (const char* mantissa : {"9.9999995", "9.999999", "9.9999999"})
      comparison.CheckAround(Parse(mantissa, k));
  }
  comparison.CheckAround(9999999.5f);
  comparison.CheckAround(999999.95f);
  comparison.CheckAround(0.00009999999f);
  comparison.Expect();
}

// Exact ties: N * 2^-j whose decimal digits, those of N * 5^j, are 8 ending in 5.
TEST(FloatText, TiesAndTheirNeighboursMatchReference) {
  Comparison comparison;
  for (int j = 0; j <= 11; ++j) {
    const uint64_t five_j = uint64_t(std::pow(5.0, j));
    const uint64_t first = (10000000 + five_j - 1) / five_j;
    const uint64_t last = std::min<uint64_t>((100000000 - 1) / five_j, (1 << 24) - 1);
    if (first > last) continue;
    // Odd, so that both parities and every last digit come up.
    const uint64_t step = (last - first) / 20000 | 1;
    int ties = 0;
    for (uint64_t n = first; n <= last; n += step) {
      if (n * five_j % 10 != 5) continue;
      comparison.CheckAround(std::ldexp(float(n), -j));
      ++ties;
    }
    EXPECT_GT(ties, 0) << "no tie for j = " << j;
  }
  comparison.Expect();
}

TEST(FloatText, SubnormalsAndLimitsMatchReference) {
  Comparison comparison;
  using Limits = std::numeric_limits<float>;
  for (float v : {Limits::denorm_min(), std::nextafter(Limits::min(), 0.0f), Limits::min(),
                  Limits::max(), 1e-5f, 1e-4f, 1e6f, 1e7f})
    comparison.CheckAround(v);
  for (uint32_t bits = 1; bits < 0x800000; bits += 997) comparison.Check(BitCast<float>(bits));
  comparison.Expect();
}

#if defined(__cpp_lib_to_chars)
// Our own float text, which builds without the library's float to_chars take, against the
// library's: both forms, both signs, on the values where the digits are hardest to get right
// (the ends of the range, powers of two, whole numbers wider than their digits, ties) and on a
// sample of all the rest. tools/numtext_check compares every float.
TEST(OwnFloatText, MatchesTheLibrary) {
  using Limits = std::numeric_limits<float>;
  std::vector<float> values = {0.0f,
                               Limits::denorm_min(),
                               Limits::min(),
                               Limits::max(),
                               Limits::infinity(),
                               Limits::quiet_NaN(),
                               1.0f,
                               0.1f,
                               1e-5f,
                               1e-4f,
                               1e-3f,
                               123456792.0f,
                               1e10f,
                               9999999488.0f,
                               16777217.0f,
                               8388607.5f,
                               1e38f,
                               3.4e-38f,
                               2.5f,
                               0.5f};
  for (int e = -149; e <= 127; ++e) {
    const float p = std::ldexp(1.0f, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, Limits::max())});
  }
  for (uint64_t p = 1; p < uint64_t(1) << 40; p *= 10) values.push_back(float(p));
  std::mt19937 random(11);
  for (int i = 0; i < 300000; ++i) {
    const float v = BitCast<float>(uint32_t(random()));
    if (std::isfinite(v)) values.push_back(v);
  }
  int failed = 0;
  auto same = [&](float v, std::to_chars_result own, char* own_first, std::to_chars_result library,
                  char* library_first, const char* form) {
    const std::string a(own_first, own.ptr), b(library_first, library.ptr);
    if (a != b && ++failed <= 10)
      ADD_FAILURE() << form << " of 0x" << std::hex << BitCast<uint32_t>(v) << ": \"" << a
                    << "\", the library's \"" << b << "\"";
  };
  for (float magnitude : values) {
    for (float v : {magnitude, -magnitude}) {
      char own[64], library[64];
      same(v, OwnFloatToChars(own, own + sizeof own, v), own,
           std::to_chars(library, library + sizeof library, v), library, "shortest");
      for (int precision : {1, 7, 9, 17})
        same(v, OwnFloatToCharsGeneral(own, own + sizeof own, v, precision), own,
             std::to_chars(library, library + sizeof library, v, std::chars_format::general,
                           precision),
             library, "general");
    }
  }
  EXPECT_EQ(failed, 0);
  // A buffer too short is refused as the library refuses it.
  char two[2];
  EXPECT_EQ(OwnFloatToChars(two, two + 2, 1.25f).ec, std::errc::value_too_large);
  EXPECT_EQ(OwnFloatToCharsGeneral(two, two + 2, -1.5f, 7).ec, std::errc::value_too_large);
}
#endif

std::string UInt(uint32_t v) {
  char buf[kMaxUIntText + 2];
  std::memset(buf, kGuard, sizeof buf);
  char* end = WriteUInt(buf, v);
  if (buf[kMaxUIntText] != kGuard || buf[kMaxUIntText + 1] != kGuard)
    return "wrote past kMaxUIntText";
  return std::string(buf, end);
}

TEST(UIntText, Digits) {
  const struct {
    uint32_t v;
    const char* text;
  } cases[] = {{0, "0"},
               {9, "9"},
               {10, "10"},
               {65536, "65536"},
               {99999999, "99999999"},
               {100000000, "100000000"},
               {1000000007, "1000000007"},
               {4294967295u, "4294967295"}};
  for (const auto& c : cases) EXPECT_EQ(UInt(c.v), c.text);
}

// The short digits are stored as whole words that overlap, the long ones copied: the table spans
// both ways and the lengths where the words' overhang is largest.
TEST(UIntText, Triples) {
  const uint32_t cases[] = {0,        7,        10,        4095,       65536,      9999999,
                            10000000, 99999999, 100000000, 1000000007, 4294967295u};
  for (const uint32_t v : cases) {
    char buf[kMaxUIntTripleText + 2];
    std::memset(buf, kGuard, sizeof buf);
    char* end = WriteUIntTriple(buf, v);
    EXPECT_EQ(buf[kMaxUIntTripleText], kGuard) << v;
    EXPECT_EQ(buf[kMaxUIntTripleText + 1], kGuard) << v;
    const std::string n = std::to_string(v);
    EXPECT_EQ(std::string(buf, end), n + "/" + n + "/" + n);
  }
}

TEST(UIntText, MatchesToChars) {
  std::vector<uint32_t> values;
  for (uint64_t p = 1; p <= 4294967295u; p *= 10)
    for (uint64_t v : {p - 1, p, p + 1}) values.push_back(uint32_t(v));
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) values.push_back(uint32_t(random()) >> (i % 32));
  int failed = 0;
  for (uint32_t v : values) {
    char expected[kMaxUIntText];
    const std::string want(expected, std::to_chars(expected, expected + kMaxUIntText, v).ptr);
    if (UInt(v) != want && ++failed <= 10) ADD_FAILURE() << v << " gives " << UInt(v);
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vellumar
