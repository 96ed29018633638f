// Float text from the exact decimal value of the float. A float is mantissa * 2^e with a
// mantissa below 2^24, so its value, and the halfway points to its neighbours, have at most 114
// significant digits: they are worked out exactly in base 10^9 and every choice (the shortest
// digits that read back, the rounding to a precision) is made on the exact digits, so no
// floating-point rounding and no locale come into it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "compat.h"

namespace vellumar {

namespace {

// A positive value as its significant digits (no leading or trailing zeros) and the power of ten
// of the first.
struct Decimal {
  char digits[128];
  int count = 0;
  int exp10 = 0;
};

constexpr uint32_t kLimb = 1000000000;

// The exact digits of mantissa * 2^exp2, mantissa > 0.
Decimal Exact(uint64_t mantissa, int exp2) {
  uint32_t limbs[16];  // least significant first; 114 digits take 13
  int n = 0;
  for (; mantissa; mantissa /= kLimb) limbs[n++] = uint32_t(mantissa % kLimb);
  auto multiply = [&](uint32_t factor) {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t p = uint64_t(limbs[i]) * factor + carry;
      limbs[i] = uint32_t(p % kLimb);
      carry = p / kLimb;
    }
    for (; carry; carry /= kLimb) limbs[n++] = uint32_t(carry % kLimb);
  };
  // mantissa * 2^-k is mantissa * 5^k / 10^k: the digits of mantissa * 5^k, the point k left.
  static constexpr uint32_t kPow5[] = {1,       5,        25,        125,       625,
                                       3125,    15625,    78125,     390625,    1953125,
                                       9765625, 48828125, 244140625, 1220703125};
  int point = 0;
  if (exp2 >= 0) {
    for (int k = exp2; k > 0; k -= 31) multiply(uint32_t(1) << std::min(k, 31));
  } else {
    point = -exp2;
    for (int k = point; k > 0; k -= 13) multiply(kPow5[std::min(k, 13)]);
  }
  char text[16 * 9];
  int length = 0;
  for (int i = n - 1; i >= 0; --i) {
    char group[9];
    uint32_t limb = limbs[i];
    for (int d = 8; d >= 0; --d, limb /= 10) group[d] = char('0' + limb % 10);
    int from = 0;
    if (i == n - 1)
      while (group[from] == '0') ++from;
    std::memcpy(text + length, group + from, size_t(9 - from));
    length += 9 - from;
  }
  Decimal d;
  d.exp10 = length - 1 - point;
  while (text[length - 1] == '0') --length;
  std::memcpy(d.digits, text, size_t(length));
  d.count = length;
  return d;
}

int Compare(const Decimal& a, const Decimal& b) {
  if (a.exp10 != b.exp10) return a.exp10 < b.exp10 ? -1 : 1;
  for (int i = 0; i < std::max(a.count, b.count); ++i) {
    const char x = i < a.count ? a.digits[i] : '0', y = i < b.count ? b.digits[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void StripTrailingZeros(Decimal& d) {
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
}

// The first `keep` digits of v (which has more), cut off or one up in the last place.
Decimal Cut(const Decimal& v, int keep, bool up) {
  Decimal d;
  std::memcpy(d.digits, v.digits, size_t(keep));
  d.count = keep;
  d.exp10 = v.exp10;
  if (up) {
    int i = keep - 1;
    for (; i >= 0 && d.digits[i] == '9'; --i) d.digits[i] = '0';
    if (i >= 0) {
      ++d.digits[i];
    } else {
      d.digits[0] = '1';
      d.count = 1;
      ++d.exp10;
    }
  }
  StripTrailingZeros(d);
  return d;
}

// How the digits v cuts off after `keep` compare with half a unit in the last place kept.
int TailAgainstHalf(const Decimal& v, int keep) {
  const char first = v.digits[keep];
  if (first != '5') return first < '5' ? -1 : 1;
  return v.count > keep + 1 ? 1 : 0;  // the last digit is never 0
}

// Whether v, cut to `keep` digits (it has more), rounds up: ties to even, as printf rounds.
bool RoundsUp(const Decimal& v, int keep) {
  const int tail = TailAgainstHalf(v, keep);
  const bool odd = (v.digits[keep - 1] - '0') % 2 != 0;
  return tail > 0 || (tail == 0 && odd);
}

// v rounded to `keep` digits.
Decimal Round(const Decimal& v, int keep) {
  if (v.count <= keep) return v;
  return Cut(v, keep, RoundsUp(v, keep));
}

struct Bits {
  bool negative;
  uint32_t biased;  // the exponent field
  uint32_t fraction;
};

Bits Split(float v) {
  const auto bits = BitCast<uint32_t>(v);
  return {bits >> 31 != 0, bits >> 23 & 0xFF, bits & 0x7FFFFF};
}

// The value of a finite, non-zero float as mantissa * 2^exp2.
void Binary(const Bits& b, uint64_t& mantissa, int& exp2) {
  mantissa = b.biased ? b.fraction | 0x800000 : b.fraction;
  exp2 = b.biased ? int(b.biased) - 150 : -149;
}

// The shortest digits that read back as the float: of the texts of fewest digits strictly
// between the halfway points to its neighbours (or on them, when the mantissa is even, since
// reading rounds ties to even), the nearest to the value, ties to even.
Decimal Shortest(const Bits& b, const Decimal& v) {
  uint64_t m;
  int e;
  Binary(b, m, e);
  // Below a power of two the neighbour is half as far away.
  const bool closer_below = b.fraction == 0 && b.biased > 1;
  const Decimal low = closer_below ? Exact(4 * m - 1, e - 2) : Exact(2 * m - 1, e - 1);
  const Decimal high = Exact(2 * m + 1, e - 1);
  const bool on_bounds = m % 2 == 0;
  auto reads_back = [&](const Decimal& d) {
    const int below = Compare(d, high), above = Compare(d, low);
    return (below < 0 || (on_bounds && below == 0)) && (above > 0 || (on_bounds && above == 0));
  };
  for (int keep = 1; keep < v.count; ++keep) {
    const Decimal down = Cut(v, keep, false), up = Cut(v, keep, true);
    const bool down_ok = reads_back(down), up_ok = reads_back(up);
    if (down_ok && up_ok) return RoundsUp(v, keep) ? up : down;
    if (down_ok) return down;
    if (up_ok) return up;
  }
  return v;
}

// Text is built here first and copied when it fits: the longest is a subnormal's 48 characters
// ("0.00...1" in the shortest form) or the general form's at a large precision.
struct Text {
  char buf[192];
  int size = 0;
  void Put(char c) { buf[size++] = c; }
  void Put(const char* s, int n) {
    std::memcpy(buf + size, s, size_t(n));
    size += n;
  }
  void Zeros(int n) {
    for (int i = 0; i < n; ++i) Put('0');
  }
};

void PutExponent(Text& t, int exp10) {
  t.Put('e');
  t.Put(exp10 < 0 ? '-' : '+');
  const int a = exp10 < 0 ? -exp10 : exp10;
  if (a >= 100) t.Put(char('0' + a / 100));
  t.Put(char('0' + a / 10 % 10));
  t.Put(char('0' + a % 10));
}

void PutScientific(Text& t, const Decimal& d) {
  t.Put(d.digits[0]);
  if (d.count > 1) {
    t.Put('.');
    t.Put(d.digits + 1, d.count - 1);
  }
  PutExponent(t, d.exp10);
}

// d in fixed form with the fraction its digits need.
void PutFixed(Text& t, const Decimal& d) {
  if (d.exp10 < 0) {
    t.Put("0.", 2);
    t.Zeros(-d.exp10 - 1);
    t.Put(d.digits, d.count);
    return;
  }
  const int whole = d.exp10 + 1;
  t.Put(d.digits, std::min(whole, d.count));
  t.Zeros(whole - std::min(whole, d.count));
  if (d.count > whole) {
    t.Put('.');
    t.Put(d.digits + whole, d.count - whole);
  }
}

// Zero, the infinities and NaN; false for any other value.
bool PutSpecial(Text& t, const Bits& b) {
  if (b.biased == 0xFF) {
    if (b.negative) t.Put('-');
    t.Put(b.fraction ? "nan" : "inf", 3);
    return true;
  }
  if (b.biased == 0 && b.fraction == 0) {
    if (b.negative) t.Put('-');
    t.Put('0');
    return true;
  }
  return false;
}

std::to_chars_result CopyOut(char* first, char* last, const Text& t) {
  if (last - first < t.size) return {last, std::errc::value_too_large};
  std::memcpy(first, t.buf, size_t(t.size));
  return {first + t.size, std::errc()};
}

}  // namespace

std::to_chars_result OwnFloatToChars(char* first, char* last, float v) {
  const Bits b = Split(v);
  Text t;
  if (!PutSpecial(t, b)) {
    if (b.negative) t.Put('-');
    uint64_t m;
    int e;
    Binary(b, m, e);
    const Decimal exact = Exact(m, e);
    const Decimal d = Shortest(b, exact);
    // Fixed when it is no longer than scientific. Its digits then stand for themselves, except in
    // a whole number wider than them, whose digits are the value's own: of texts of one length
    // that read back, the one nearest the value.
    const int scientific = d.count + (d.count > 1) + (d.exp10 <= -100 || d.exp10 >= 100 ? 5 : 4);
    const int fixed = d.exp10 < 0 ? 2 + (-d.exp10 - 1) + d.count
                                  : std::max(d.exp10 + 1, d.count) + (d.count > d.exp10 + 1);
    if (fixed > scientific)
      PutScientific(t, d);
    else if (d.count <= d.exp10 + 1 && exact.exp10 == d.exp10)
      PutFixed(t, exact);
    else
      PutFixed(t, d);
  }
  return CopyOut(first, last, t);
}

std::to_chars_result OwnFloatToCharsGeneral(char* first, char* last, float v, int precision) {
  const Bits b = Split(v);
  Text t;
  if (!PutSpecial(t, b)) {
    if (b.negative) t.Put('-');
    uint64_t m;
    int e;
    Binary(b, m, e);
    // Beyond the value's own digits more precision changes nothing.
    const int keep = std::clamp(precision, 1, 120);
    const Decimal d = Round(Exact(m, e), keep);
    if (d.exp10 < keep && d.exp10 >= -4)
      PutFixed(t, d);
    else
      PutScientific(t, d);
  }
  return CopyOut(first, last, t);
}

}  // namespace vellumar
