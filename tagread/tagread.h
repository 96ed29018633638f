// Field readers over an in-memory tag file: big-endian integers, byte texts and little-endian
// singles, each read at a file offset with every byte index checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "compat.h"
#include "platform.h"
#include "tagerror.h"

namespace vellumar {

// The loaded file plus one trailing 0 byte: a file of L bytes gives L + 1 elements, so a field
// that ends on the byte just past the file reads that byte as 0. Empty until a file is loaded.
class TagBytes {
 public:
  TagBytes() = default;
  // Copies a file's bytes and adds the trailing 0.
  explicit TagBytes(std::span<const uint8_t> file_bytes);
  // A file read with one byte of padding, the trailing 0.
  explicit TagBytes(FileContents file);

  // The number of elements, L + 1 (0 before a load).
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return data_.get(); }
  uint8_t operator[](size_t index) const { return data_[index]; }
  // The length of the file itself, L.
  size_t FileSize() const { return size_ == 0 ? 0 : size_ - 1; }
  // Bytes mapped from a file may have changed since they were had; what was made of them is only
  // trusted after this passes (see CheckUnchanged in platform.h). Bytes of the process's own
  // always pass.
  void CheckUnchanged() const;
  // The mapped file's watch, or null; it outlives the bytes, to tell afterwards whether a
  // failure came of a change.
  const std::shared_ptr<const FileWatch>& Watch() const { return watch_; }

 private:
  PageBuffer data_;
  size_t size_ = 0;
  std::shared_ptr<const FileWatch> watch_;  // after data_, so that it goes first
};

// How a tag file's bytes are had. Read, they are the process's own and stay as they were
// whatever later happens to the file, as a window that keeps a tag open needs. Mapped, they
// cost next to nothing up front, for a run that is soon done with them, but a change made to
// the file meanwhile shows through them (TagBytes::CheckUnchanged).
enum class TagAccess { kRead, kMap };

// The whole file at path. Fails with kErrFileNotFound, kErrFileAccess (a folder, no
// permission, a read error) or kErrOutOfMemory.
TagBytes ReadTagFile(const std::filesystem::path& path, TagAccess access = TagAccess::kRead);

// Runs use() over bytes that may be mapped from a file (watch, from TagBytes::Watch): when it
// fails and the file has changed meanwhile, the change is the error, since it may be what the
// failure came of.
template <typename Use>
auto WithUnchangedFile(const std::shared_ptr<const FileWatch>& watch, const Use& use) {
  try {
    return use();
  } catch (const TagError&) {
    if (watch) CheckUnchanged(*watch);
    throw;
  }
}

// Throws the error that reading `count` bytes from `offset` on, in ascending order, meets first:
// kErrOverflow for an index outside the signed 32-bit range, kErrOutOfRange for one outside the
// buffer. Returns quietly when all of them can be read. `what` names the field in the message.
void CheckReadable(const TagBytes& bytes, int64_t offset, int64_t count, const char* what);

// Decoding of fields whose bytes are known to lie in the file. The checked readers below are these
// behind CheckReadable, and the export, which checks whole record runs at once, calls them
// directly, so that both read every value the same way.

inline uint32_t DecodeU32BE(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint32_t DecodeU16BE(const uint8_t* p) {
  return uint32_t(p[0]) << 8 | uint32_t(p[1]);
}

// The 32 bits of the four bytes at p, the first the least significant.
inline uint32_t LoadU32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The error a stored infinity or NaN gives: it has no number form.
[[noreturn]] void ThrowFloatOverflow(uint32_t bits, int64_t offset, const char* what);

// The single stored little-endian at p. A stored infinity or NaN calls no_number(bits), which
// must throw; it is a callable so that a caller builds its message only when it is needed.
template <typename NoNumber>
inline float DecodeFloat(const uint8_t* p, NoNumber&& no_number) {
  const uint32_t bits = LoadU32LE(p);
  if ((bits & 0x7F800000u) == 0x7F800000u) no_number(bits);
  return BitCast<float>(bits);
}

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

}  // namespace vellumar
