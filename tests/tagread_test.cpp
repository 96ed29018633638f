#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tagread.h"

namespace vellumar {
namespace {

TagBytes Bytes(std::vector<uint8_t> b) {
  return TagBytes(b);
}

// The error number a read gives, or 0 when it succeeds.
template <typename Read>
int ErrorOf(Read read) {
  try {
    read();
  } catch (const TagError& e) {
    return e.Number();
  }
  return 0;
}

TEST(TagBytes, HoldsTheFilePlusOneZeroByte) {
  TagBytes b = Bytes({7, 8, 9});
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b.FileSize(), 3u);
  EXPECT_EQ(b[2], 9);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(TagBytes().size(), 0u);
}

TEST(ReadU32BE, ReadsBigEndian) {
  std::vector<uint8_t> file(80, 0xEE);
  file[72] = 0x00, file[73] = 0x00, file[74] = 0x01, file[75] = 0x2C;
  EXPECT_EQ(ReadU32BE(Bytes(file), 72), 300u);

  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t value;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},  // not -1
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
      {{0x80, 0x00, 0x00, 0x00}, 2147483648u},
      {{0x00, 0x00, 0x00, 0x00}, 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadU32BE(Bytes(c.bytes), 0), c.value);
}

TEST(ReadU16BE, ReadsBigEndianWithTwoDigitsPerByte) {
  EXPECT_EQ(ReadU16BE(Bytes({0x01, 0x0A}), 0), 266u);  // 010A, not 1A
  EXPECT_EQ(ReadU16BE(Bytes({0xFF, 0xFF}), 0), 65535u);
  EXPECT_EQ(ReadU16BE(Bytes({0x00, 0x00}), 0), 0u);
}

TEST(Readers, TheByteAfterTheFileReadsAsZeroAndTheNextIsOutOfRange) {
  const TagBytes b = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  const int64_t L = 8;
  EXPECT_EQ(ReadU32BE(b, L - 4), 0x05060708u);
  EXPECT_EQ(ReadU32BE(b, L - 3), 0x06070800u);
  EXPECT_EQ(ReadU16BE(b, L - 1), 0x0800u);
  EXPECT_EQ(BitCast<uint32_t>(ReadFloat(b, L - 3)), 0x00080706u);
  EXPECT_EQ(ReadAnsiString(b, L - 1, 1), std::string("\x08\0", 2));

  try {
    ReadU32BE(b, L - 2, "the thing");
    FAIL() << "read at L - 2 succeeded";
  } catch (const TagError& e) {
    EXPECT_EQ(e.Number(), kErrOutOfRange);
    EXPECT_EQ(e.Offset(), L - 2);
    EXPECT_NE(e.Description().find("the thing"), std::string::npos) << e.Description();
    EXPECT_NE(e.Description().find("offset 6"), std::string::npos) << e.Description();
    // The first byte outside, L + 1, not the field's start.
    EXPECT_NE(e.Description().find("byte 9 "), std::string::npos) << e.Description();
  }
  EXPECT_EQ(ErrorOf([&] { ReadU16BE(b, L); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadFloat(b, L - 2); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadAnsiString(b, L - 1, 2); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadU32BE(b, -1); }), kErrOutOfRange);
}

TEST(Readers, EveryReaderFailsBeforeALoad) {
  const TagBytes none;
  EXPECT_EQ(ErrorOf([&] { ReadU32BE(none, 0); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadU16BE(none, 0); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadFloat(none, 0); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadAnsiString(none, 0, 0); }), kErrOutOfRange);
  EXPECT_EQ(ReadAnsiString(none, 0, -1), "");
}

TEST(Readers, PositionsBeyondTheSigned32BitRangeOverflow) {
  const TagBytes b = Bytes({1, 2, 3, 4});
  struct Case {
    int64_t offset;
    int number;
  } cases[] = {
      {int64_t(1) << 31, kErrOverflow},
      {int64_t(1) << 40, kErrOverflow},
      {-(int64_t(1) << 31) - 1, kErrOverflow},
      // The first byte's index is still a 32-bit value, and it is already outside the file.
      {INT32_MAX, kErrOutOfRange},
      {INT32_MIN, kErrOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ErrorOf([&] { ReadU32BE(b, c.offset); }), c.number);
    EXPECT_EQ(ErrorOf([&] { ReadU16BE(b, c.offset); }), c.number);
    EXPECT_EQ(ErrorOf([&] { ReadFloat(b, c.offset); }), c.number);
    EXPECT_EQ(ErrorOf([&] { ReadAnsiString(b, c.offset, 0); }), c.number);
  }
}

TEST(ReadAnsiString, ReadsCountPlusOneBytesUnchanged) {
  const TagBytes b = Bytes({0x41, 0x42, 0x00, 0x43, 0xE9});
  EXPECT_EQ(ReadAnsiString(b, 0, 3), std::string("AB\0C", 4));
  EXPECT_EQ(ReadAnsiString(b, 0, 0), "A");
  EXPECT_EQ(ReadAnsiString(b, 3, 1), "C\xE9");
  // A negative count reads nothing, so even an offset far outside the buffer does not fail.
  EXPECT_EQ(ReadAnsiString(b, 1000, -1), "");
  EXPECT_EQ(ReadAnsiString(b, int64_t(1) << 40, -1), "");
}

uint32_t FileOrderWord(std::vector<uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST(ReadFloat, GivesTheExactSingleOfTheLittleEndianBytes) {
  struct Case {
    std::vector<uint8_t> bytes;  // file order
    float value;
  } cases[] = {
      {{0x00, 0x00, 0x80, 0x3F}, 1.0f},
      {{0x00, 0x00, 0x00, 0xC0}, -2.0f},
      {{0x3F, 0x80, 0x00, 0x00}, std::ldexp(32831.0f, -149)},  // not 1: the bytes are reversed
      {{0x00, 0x00, 0x00, 0x00}, 0.0f},
      {{0x00, 0x00, 0x00, 0x80}, -0.0f},
      {{0x01, 0x00, 0x00, 0x00}, std::numeric_limits<float>::denorm_min()},
      {{0x00, 0x00, 0x80, 0x00}, std::numeric_limits<float>::min()},
      {{0xCD, 0xCC, 0xCC, 0x3D}, 0.1f},
      {{0xDB, 0x0F, 0x49, 0x40}, float(3.14159265358979323846)},
      {{0xFF, 0xFF, 0x7F, 0x7F}, std::numeric_limits<float>::max()},
      {{0xFF, 0xFF, 0x7F, 0xFF}, -std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << FileOrderWord(c.bytes));
    // Bits, not values, so that the sign of a zero counts.
    EXPECT_EQ(BitCast<uint32_t>(ReadFloat(Bytes(c.bytes), 0)), BitCast<uint32_t>(c.value));
  }
}

TEST(ReadFloat, MatchesTheStandardFormulaForEveryExponentBelow255) {
  const uint32_t fractions[] = {0, 1, 0x400000, 0x7FFFFF, 0x2AAAAA};
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t e = 0; e < 255; ++e) {
      for (uint32_t f : fractions) {
        const uint32_t bits = sign << 31 | e << 23 | f;
        // Sign × f × 2^-149 for a subnormal, sign × (1 + f × 2^-23) × 2^(E - 127) otherwise.
        double magnitude = e == 0 ? std::ldexp(double(f), -149)
                                  : std::ldexp(1.0 + std::ldexp(f, -23), int(e) - 127);
        const float expected = float(sign ? -magnitude : magnitude);
        const TagBytes b =
            Bytes({uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)});
        ASSERT_EQ(BitCast<uint32_t>(ReadFloat(b, 0)), BitCast<uint32_t>(expected))
            << std::hex << bits;
      }
    }
  }
}

TEST(ReadFloat, InfinityAndNaNOverflow) {
  const std::vector<uint8_t> cases[] = {
      {0x00, 0x00, 0x80, 0x7F},  // +infinity
      {0x00, 0x00, 0x80, 0xFF},  // -infinity
      {0x00, 0x00, 0xC0, 0x7F},  // quiet NaN
      {0x01, 0x00, 0x80, 0x7F},  // signalling NaN
      {0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const std::vector<uint8_t>& c : cases) {
    std::vector<uint8_t> file = {9, 9};
    file.insert(file.end(), c.begin(), c.end());
    try {
      ReadFloat(Bytes(file), 2, "the normal x");
      ADD_FAILURE() << std::hex << FileOrderWord(c) << " was read";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Number(), kErrOverflow);
      EXPECT_EQ(e.Offset(), 2);
      EXPECT_NE(e.Description().find("the normal x"), std::string::npos) << e.Description();
    }
  }
}

}  // namespace
}  // namespace vellumar
