/*
 * Checks what the tag readers return and which error number, offset and description they throw.
 * Most tests wrap a short byte list in TagBytes; the Linux ones write temporary files, map them
 * and change the file under the mapping. ErrorOf and CheckMessage turn a thrown TagError into a
 * plain value, so success and failure are compared in the same way. The last test covers
 * CaughtError, which turns an exception of any kind into a number and a description.
 */
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tagread.h"
#include "testfiles.h"

namespace vellumar {
namespace {

// The list holds the file's bytes only; TagBytes adds the zero byte after them itself.
TagBytes Bytes(std::vector<uint8_t> b) {
  return TagBytes(b);
}

// The error number a read gives, or 0 when it succeeds.
template <typename Read>
int ErrorOf(Read read) {
  // Catches TagError alone: an exception of another type escapes and fails the test instead of
  // passing for a number.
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
  // With nothing loaded there is not even the extra zero byte, whereas an empty file that was read
  // has size 1.
  EXPECT_EQ(TagBytes().size(), 0u);
}

// Mapped tags: where the converter maps them, Linux.
#ifdef __linux__
// The message a check of the bytes gives, or "" when it passes.
std::string CheckMessage(const TagBytes& b) {
  try {
    b.CheckUnchanged();
  } catch (const TagError& e) {
    return e.what();
  }
  return "";
}

// Since 7 is odd, the values repeat only after 256 bytes, so a shift by less than that shows up.
// Byte 0 is 1 and byte 3 is 22.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 1);
  return v;
}

TEST(MappedTag, HoldsTheSameBytesAsAReadOneAroundEveryPageEdge) {
  const testsupport::TempDir dir("vellumar-map");
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  // The sizes move the extra zero byte across a page edge. With n = page - 1 it is the last byte
  // of the file's own page; with n = page it falls on the next page, which the file does not fill
  // at all.
  for (const size_t n : {size_t(1), page - 1, page, page + 1, 3 * page}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> bytes = Pattern(n);
    testsupport::WriteBytes(dir / "t", bytes);
    const TagBytes mapped = ReadTagFile(dir / "t", TagAccess::kMap);
    const TagBytes read = ReadTagFile(dir / "t");
    ASSERT_EQ(mapped.size(), n + 1);
    ASSERT_EQ(read.size(), n + 1);
    EXPECT_TRUE(std::equal(mapped.data(), mapped.data() + n + 1, read.data()));
    EXPECT_EQ(mapped[n], 0);
    EXPECT_NE(mapped.Watch(), nullptr);
    EXPECT_EQ(CheckMessage(mapped), "");
  }
  // mmap refuses a length of zero, so an empty file needs a path of its own and must still give
  // the one zero byte.
  testsupport::WriteBytes(dir / "empty", std::string_view());
  EXPECT_EQ(ReadTagFile(dir / "empty", TagAccess::kMap).size(), 1u);
}

// Touching a mapped page that lies wholly past the end of the file raises SIGBUS. The read must
// survive that and go on with zeros, so the reader itself sees no error. Only CheckUnchanged
// reports the loss, which is why it has to be called after the bytes are used and before the
// result is kept.
TEST(MappedTag, AFileCutShortUnderItReadsAsZerosAndIsThenRefused) {
  const testsupport::TempDir dir("vellumar-map");
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  const std::vector<uint8_t> bytes = Pattern(8 * page);
  testsupport::WriteBytes(dir / "t", bytes);
  const TagBytes b = ReadTagFile(dir / "t", TagAccess::kMap);
  // Cut at a page edge, so that pages 2 to 7 are wholly gone. In a page cut part way, the system
  // gives zeros past the end without any signal.
  std::filesystem::resize_file(dir / "t", 2 * page);
  // The pages that left the file read as zeros, in whatever order they are met.
  for (size_t at : {5 * page + 3, 2 * page, 7 * page, 3 * page + 100}) EXPECT_EQ(b[at], 0) << at;
  // The last byte still in the file. The pattern gives 250 there, so a page wrongly replaced by
  // zeros would be noticed.
  EXPECT_EQ(b[2 * page - 1], bytes[2 * page - 1]);
  EXPECT_EQ(CheckMessage(b),
            "Cannot read " + (dir / "t").string() + ": the file shrank while being read");
}

// Neither change raises a signal, since every mapped page still exists; the check has to find them
// by comparing the file's state with that at the time of mapping.
TEST(MappedTag, AFileWrittenOrGrownUnderItIsRefused) {
  const testsupport::TempDir dir("vellumar-map");
  const std::vector<uint8_t> bytes = Pattern(10000);
  const struct {
    const char* what;
    void (*change)(const std::filesystem::path&);
  } cases[] = {
      {"grown", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 20000); }},
      // Its size and bytes as they were; only its times tell.
      {"touched",
       [](const std::filesystem::path& p) {
         // Sets both times to one second after the epoch, which differs from the time of the write
         // just before.
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written afresh for each case, because the grown case leaves the file at 20000 bytes.
    testsupport::WriteBytes(dir / "t", bytes);
    const TagBytes b = ReadTagFile(dir / "t", TagAccess::kMap);
    c.change(dir / "t");
    EXPECT_EQ(CheckMessage(b),
              "Cannot read " + (dir / "t").string() + ": the file changed while being read");
  }
}

// The handler is set for the whole process, so it must tell a fault inside a mapped tag from one
// elsewhere. Here a tag is mapped, but the fault comes from another file, mapped directly and then
// emptied.
TEST(MappedTagDeathTest, ABusErrorOutsideAMappedTagStillEndsTheProcess) {
  const testsupport::TempDir dir("vellumar-map");
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  testsupport::WriteBytes(dir / "tag", Pattern(4 * page));
  testsupport::WriteBytes(dir / "other", Pattern(4 * page));
  // The statement runs in a child process, which keeps the handler and the fault away from the
  // other tests. Reaching exit(0) would mean that the fault was swallowed, and the predicate turns
  // down that status.
  EXPECT_EXIT(
      {
        const TagBytes b = ReadTagFile(dir / "tag", TagAccess::kMap);  // sets the handler
        const int fd = ::open((dir / "other").c_str(), O_RDONLY);
        auto* p = static_cast<volatile uint8_t*>(
            ::mmap(nullptr, 4 * page, PROT_READ, MAP_PRIVATE, fd, 0));
        ::ftruncate(::open((dir / "other").c_str(), O_WRONLY), 0);
        (void)p[2 * page];
        std::exit(0);
      },
      // Ended as it would have been without the handler: by the signal, or by a sanitizer's own
      // handler, which was there first and reports it.
      [](int status) { return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS : status != 0; },
      "");
}
#endif

TEST(ReadU32BE, ReadsBigEndian) {
  // Neighbouring bytes are 0xEE, so a read one byte off cannot give 300: from 71 it would give
  // 0xEE000001.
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

// With 8 bytes in the file, index 8 is the added zero and index 9 is outside. A four-byte read may
// therefore start at 5, taking bytes 5 to 8, but not at 6.
TEST(Readers, TheByteAfterTheFileReadsAsZeroAndTheNextIsOutOfRange) {
  const TagBytes b = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  const int64_t L = 8;
  EXPECT_EQ(ReadU32BE(b, L - 4), 0x05060708u);
  EXPECT_EQ(ReadU32BE(b, L - 3), 0x06070800u);
  EXPECT_EQ(ReadU16BE(b, L - 1), 0x0800u);
  // Bytes 06 07 08 00 with the lowest first make 0x00080706. The bits are compared because the
  // value is a tiny subnormal.
  EXPECT_EQ(BitCast<uint32_t>(ReadFloat(b, L - 3)), 0x00080706u);
  EXPECT_EQ(ReadAnsiString(b, L - 1, 1), std::string("\x08\0", 2));

  // The error carries two positions: Offset() is where the field starts, 6, while the description
  // also names the first byte that could not be read, 9.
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
  // A count of 2 asks for three bytes, 7 to 9, and the last is outside.
  EXPECT_EQ(ErrorOf([&] { ReadAnsiString(b, L - 1, 2); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadU32BE(b, -1); }), kErrOutOfRange);
}

TEST(Readers, EveryReaderFailsBeforeALoad) {
  const TagBytes none;
  EXPECT_EQ(ErrorOf([&] { ReadU32BE(none, 0); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadU16BE(none, 0); }), kErrOutOfRange);
  EXPECT_EQ(ErrorOf([&] { ReadFloat(none, 0); }), kErrOutOfRange);
  // A count of 0 still wants one byte, so it fails here; a count of -1 wants none and succeeds.
  EXPECT_EQ(ErrorOf([&] { ReadAnsiString(none, 0, 0); }), kErrOutOfRange);
  EXPECT_EQ(ReadAnsiString(none, 0, -1), "");
}

// An offset that does not fit in 32 signed bits is outside the file as well, but overflow must
// win. All four readers have to agree on this order.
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
    // The count is 0 and not negative, as a negative one would return an empty text before looking
    // at the offset.
    EXPECT_EQ(ErrorOf([&] { ReadAnsiString(b, c.offset, 0); }), c.number);
  }
}

TEST(ReadAnsiString, ReadsCountPlusOneBytesUnchanged) {
  const TagBytes b = Bytes({0x41, 0x42, 0x00, 0x43, 0xE9});
  // The length is given because a string made from the bare literal would stop at the inner zero,
  // which the reader keeps.
  EXPECT_EQ(ReadAnsiString(b, 0, 3), std::string("AB\0C", 4));
  EXPECT_EQ(ReadAnsiString(b, 0, 0), "A");
  EXPECT_EQ(ReadAnsiString(b, 3, 1), "C\xE9");
  // A negative count reads nothing, so even an offset far outside the buffer does not fail.
  EXPECT_EQ(ReadAnsiString(b, 1000, -1), "");
  EXPECT_EQ(ReadAnsiString(b, int64_t(1) << 40, -1), "");
}

// Used for messages only: 00 00 80 3F is shown as 3f800000, the usual way of writing the bits of
// 1.0.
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

// Exponent 255 is left out because it holds the infinities and NaNs, which the next test expects
// to be refused.
TEST(ReadFloat, MatchesTheStandardFormulaForEveryExponentBelow255) {
  // No bit, the lowest, the highest, all 23, and alternating ones.
  const uint32_t fractions[] = {0, 1, 0x400000, 0x7FFFFF, 0x2AAAAA};
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t e = 0; e < 255; ++e) {
      for (uint32_t f : fractions) {
        // Sign 0, exponent 127 and fraction 0x400000 make 0x3FC00000, for which the formula gives
        // 1.5.
        const uint32_t bits = sign << 31 | e << 23 | f;
        // Sign × f × 2^-149 for a subnormal, sign × (1 + f × 2^-23) × 2^(E - 127) otherwise.
        double magnitude = e == 0 ? std::ldexp(double(f), -149)
                                  : std::ldexp(1.0 + std::ldexp(f, -23), int(e) - 127);
        // A double holds each of these values exactly, so the cast does not round. Negating a zero
        // magnitude gives -0.0, whose sign bit the comparison below sees.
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
    // Two bytes in front put the field at offset 2, so that an error reporting 0 regardless of the
    // field would be caught.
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

// The web module hands whatever a call throws to CaughtError, so that the module takes the next
// call: each kind becomes a number and a description, whatever the description held before.
TEST(CaughtError, EveryExceptionBecomesANumberedError) {
  struct Case {
    void (*raise)();
    int number;
    std::string description;  // what it starts with: the standard library's words may follow
  };
  // The number depends on the type thrown, not on its name: std::out_of_range is an internal error
  // with kErrFileAccess, not kErrOutOfRange. Reserving more than max_size throws
  // std::length_error, which counts as out of memory. The int has no message to pass on, so it
  // gets a fixed sentence.
  const Case cases[] = {
      {[] { throw TagError(kErrOutOfRange, "Offset 5 is out of range", 5); }, kErrOutOfRange,
       "Offset 5 is out of range"},
      {[] { throw std::bad_alloc(); }, kErrOutOfMemory, "Out of memory"},
      {[] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); }, kErrOutOfMemory,
       "Out of memory: a table would grow past what memory holds ("},
      {[] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       kErrFileAccess, "Internal error of the converter: thread"},
      {[] { throw std::out_of_range("map::at"); }, kErrFileAccess,
       "Internal error of the converter: map::at"},
      {[] { throw 42; }, kErrFileAccess,
       "Internal error of the converter, of a kind it does not name"},
  };
  for (const Case& c : cases) {
    // Filled before each call, so that the comparison of the beginning fails if the new text is
    // appended to the old.
    std::string description = "left from the call before, which is long enough to be on the heap";
    // Stays 0 if nothing is thrown, which matches none of the expected numbers.
    int number = 0;
    try {
      c.raise();
    } catch (...) {
      // The exception is not passed in, so the call must be made inside the catch block, while it
      // is still the current one.
      number = CaughtError(description);
    }
    EXPECT_EQ(number, c.number) << c.description;
    EXPECT_EQ(description.substr(0, c.description.size()), c.description);
  }
}

}  // namespace
}  // namespace vellumar
