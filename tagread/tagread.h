// Field readers over an in-memory tag file: big-endian integers, byte texts and little-endian
// singles, each read at a file offset with every byte index checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// Memory for buffers that may be large. Big ones come straight from the system, aligned and
// backed by huge pages where it offers them, because first touches of fresh 4 KB pages cost
// several times more than filling them; pages never touched cost nothing.
struct PageRelease {
  size_t mapped = 0;  // 0: the block came from new[]
  void operator()(uint8_t* p) const noexcept;
};
using PageBuffer = std::unique_ptr<uint8_t[], PageRelease>;

// n bytes, uninitialised; fails with kErrOutOfMemory, `what` naming the use in the message.
PageBuffer AllocatePages(size_t n, const char* what);

// The loaded file plus one trailing 0 byte: a file of L bytes gives L + 1 elements, so a field
// that ends on the byte just past the file reads that byte as 0. Empty until a file is loaded.
class TagBytes {
 public:
  TagBytes() = default;
  // Copies a file's bytes and adds the trailing 0.
  explicit TagBytes(std::span<const uint8_t> file_bytes);

  // The number of elements, L + 1 (0 before a load).
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return data_.get(); }
  uint8_t operator[](size_t index) const { return data_[index]; }
  // The length of the file itself, L.
  size_t FileSize() const { return size_ == 0 ? 0 : size_ - 1; }

  // Room for a file of file_size bytes, not yet filled but for the trailing 0.
  static TagBytes ForFileSize(size_t file_size);
  uint8_t* MutableData() { return data_.get(); }

 private:
  PageBuffer data_;
  size_t size_ = 0;
};

// Reads the whole file at path in one read. Fails with kErrFileNotFound, kErrFileAccess
// (a folder, no permission, a read error) or kErrOutOfMemory.
TagBytes ReadTagFile(const std::string& path);

// Throws the error that reading `count` bytes from `offset` on, in ascending order, meets first:
// kErrOverflow for an index outside the signed 32-bit range, kErrOutOfRange for one outside the
// buffer. Returns quietly when all of them can be read. `what` names the field in the message.
void CheckReadable(const TagBytes& bytes, int64_t offset, int64_t count, const char* what);

// Four bytes at offset, most significant first.
uint32_t ReadU32BE(const TagBytes& bytes, int64_t offset, const char* what = "a 4-byte value");
// Two bytes at offset, most significant first.
uint32_t ReadU16BE(const TagBytes& bytes, int64_t offset, const char* what = "a 2-byte value");
// The count + 1 bytes from offset to offset + count, unchanged (a 0 byte stays in the text);
// empty, reading nothing, when count is negative.
std::string ReadAnsiString(const TagBytes& bytes, int64_t offset, int32_t count,
                           const char* what = "a text");
// The IEEE single stored little-endian at offset. An exponent field of 255 (infinity or NaN)
// fails with kErrOverflow.
float ReadFloat(const TagBytes& bytes, int64_t offset, const char* what = "a float value");

// The single whose bits are the four bytes at p read little-endian; no checks.
inline uint32_t LoadU32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The error ReadFloat gives for a stored infinity or NaN.
[[noreturn]] void ThrowFloatOverflow(uint32_t bits, int64_t offset, const char* what);

}  // namespace vellumar
