// The one error type of the core, and the few ways its messages write numbers, so that every
// message names an offset, a size or a bit pattern the same way.
#pragma once

#include <cstdint>
#include <new>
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

// The number and description of the exception being handled, for a caller that must go on after
// any failure (the web module, whose next call must run): the core's own error as it is, a lack
// of memory as error 7, and what the core never throws on purpose as a plainly worded error 75.
// Call it only inside a catch block.
inline int CaughtError(std::string& description) noexcept {
  int number = kErrFileAccess;
  try {
    try {
      throw;
    } catch (const TagError& e) {
      number = e.Number();
      description = e.what();
    } catch (const std::bad_alloc&) {
      number = kErrOutOfMemory;
      description = "Out of memory";
    } catch (const std::length_error& e) {
      // A size past what a container can hold: more memory than there can be.
      number = kErrOutOfMemory;
      description = std::string("Out of memory: a table would grow past what memory holds (") +
                    e.what() + ")";
    } catch (const std::exception& e) {
      description = std::string("Internal error of the converter: ") + e.what();
    } catch (...) {
      description = "Internal error of the converter, of a kind it does not name";
    }
  } catch (...) {
    // Only the description's own memory can have failed; the shortest may still be had.
    number = kErrOutOfMemory;
    try {
      description = "Out of memory";
    } catch (...) {
      description.clear();
    }
  }
  return number;
}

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
