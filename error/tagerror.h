// The one error type of the core, and the few ways its messages write numbers, so that every
// message names an offset, a size or a bit pattern the same way.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vellumar {

// Error numbers, one per kind. They are what the user sees beside the description, so they stay
// stable across versions.
enum ErrorNumber : int {
  kErrOverflow = 6,
  kErrOutOfMemory = 7,
  kErrOutOfRange = 9,
  kErrFileNotFound = 53,
  kErrFileAccess = 75,
};

// Every failure of the core: a number from ErrorNumber, a description meant for the user and,
// where one is involved, the file offset (otherwise -1).
class TagError : public std::runtime_error {
 public:
  TagError(int number, const std::string& description, int64_t offset = -1)
      : std::runtime_error(description), number_(number), offset_(offset) {}
  int Number() const { return number_; }
  std::string Description() const { return what(); }
  int64_t Offset() const { return offset_; }

 private:
  int number_;
  int64_t offset_;
};

// "0x" and the uppercase hexadecimal digits of v's bits.
inline std::string HexText(uint64_t v) {
  static const char digits[] = "0123456789ABCDEF";
  char buf[16];
  char* p = buf + sizeof buf;
  do {
    *--p = digits[v & 15];
    v >>= 4;
  } while (v);
  return "0x" + std::string(p, buf + sizeof buf);
}

// "offset N (0xH)": decimal for reading, hexadecimal for a hex editor.
inline std::string OffsetText(int64_t offset) {
  return "offset " + std::to_string(offset) + " (" + HexText(uint64_t(offset)) + ")";
}

// A byte count in whole megabytes, rounded up so that a need is never understated.
inline std::string MegabytesText(uint64_t bytes) {
  return std::to_string(bytes / (uint64_t(1) << 20) + (bytes % (uint64_t(1) << 20) != 0)) + " MB";
}

// "N MB, but only M MB" for a need beside what is at hand, both in the one unit that shows the
// smaller: kilobytes below a megabyte, where "0 MB" would hide what is left, megabytes otherwise.
// The need is rounded up and what is at hand down, so that the two never read as one figure.
inline std::string NeedBesideAtHand(uint64_t need, uint64_t at_hand) {
  const int shift = at_hand < (uint64_t(1) << 20) ? 10 : 20;
  const uint64_t unit = uint64_t(1) << shift;
  const char* name = shift == 10 ? " KB" : " MB";
  return std::to_string(need / unit + (need % unit != 0)) + name + ", but only " +
         std::to_string(at_hand >> shift) + name;
}

}  // namespace vellumar
