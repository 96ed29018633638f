/*
 * Loads a tag file into a padded buffer and reads typed fields from it. ReadTagFile has the
 * platform layer read or map the file with one extra byte, and TagBytes takes over that memory.
 * Each checked reader first passes its offset and length to CheckReadable, which throws a TagError
 * or returns, and only then touches the bytes through the decoders that the header shares.
 */
#include "tagread.h"

#include <cstring>
#include <utility>

namespace vellumar {

TagBytes::TagBytes(std::span<const uint8_t> file_bytes)
    : data_(AllocatePages(file_bytes.size() + 1, "loading the file")),
      size_(file_bytes.size() + 1) {
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!file_bytes.empty()) std::memcpy(data_.get(), file_bytes.data(), file_bytes.size());
  data_[file_bytes.size()] = 0;
}

// The + 1 counts the padding byte, so the file must have been loaded with one, as ReadTagFile does
// by passing 1.
TagBytes::TagBytes(FileContents file)
    : data_(std::move(file.Data)), size_(file.Size + 1), watch_(std::move(file.Watch)) {}

void TagBytes::CheckUnchanged() const {
  if (watch_) vellumar::CheckUnchanged(*watch_);
}

TagBytes ReadTagFile(const std::filesystem::path& path, TagAccess access) {
  return TagBytes(access == TagAccess::kMap ? MapWholeFile(path, 1) : ReadWholeFile(path, 1));
}

void CheckReadable(const TagBytes& bytes, int64_t offset, int64_t count, const char* what) {
  if (count <= 0) return;
  // The first index that fails, were the bytes read one by one in ascending order.
  int64_t last_valid = int64_t(bytes.size()) - 1;  // -1 before a load
  int64_t bad;
  if (offset < 0) {
    bad = offset;
  } else if (offset + count - 1 > last_valid) {
    // For a 10-byte file last_valid is 10. Four bytes from offset 9 end at 12, so the first bad
    // index is 11; from offset 20 it is 20 itself.
    bad = offset > last_valid ? offset : last_valid + 1;
  } else {
    return;
  }
  // The first failing index picks the error, so -1 is out of range and not an overflow.
  if (bad < INT32_MIN || bad > INT32_MAX)
    throw TagError(kErrOverflow,
                   std::string("Overflow reading ") + what + " at " + OffsetText(offset) +
                       ": the position lies beyond the 2 GB that a tag can address",
                   offset);
  std::string where = std::string(what) + " at " + OffsetText(offset);
  if (bytes.empty())
    throw TagError(kErrOutOfRange, "Out of range reading " + where + ": no tag is loaded", offset);
  throw TagError(kErrOutOfRange,
                 "Out of range reading " + where + ": byte " + std::to_string(bad) +
                     " lies outside the file of " + std::to_string(bytes.FileSize()) + " bytes",
                 offset);
}

uint32_t ReadU32BE(const TagBytes& bytes, int64_t offset, const char* what) {
  CheckReadable(bytes, offset, 4, what);
  return DecodeU32BE(bytes.data() + offset);
}

uint32_t ReadU16BE(const TagBytes& bytes, int64_t offset, const char* what) {
  CheckReadable(bytes, offset, 2, what);
  return DecodeU16BE(bytes.data() + offset);
}

std::string ReadAnsiString(const TagBytes& bytes, int64_t offset, int32_t count, const char* what) {
  if (count < 0) return {};
  // Widened before adding 1, since a count of INT32_MAX would overflow in 32 bits.
  CheckReadable(bytes, offset, int64_t(count) + 1, what);
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), size_t(count) + 1);
}

void ThrowFloatOverflow(uint32_t bits, int64_t offset, const char* what) {
  throw TagError(kErrOverflow,
                 std::string("Overflow reading ") + what + " at " + OffsetText(offset) +
                     ": the single " + HexText(bits) + " is " +
                     ((bits & 0x7FFFFF) ? "a NaN" : "an infinity") + ", which has no number form",
                 offset);
}

float ReadFloat(const TagBytes& bytes, int64_t offset, const char* what) {
  CheckReadable(bytes, offset, 4, what);
  return DecodeFloat(bytes.data() + offset,
                     [&](uint32_t bits) { ThrowFloatOverflow(bits, offset, what); });
}

}  // namespace vellumar
