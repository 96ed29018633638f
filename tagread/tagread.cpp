#include "tagread.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace vellumar {

// Below this, blocks come from new[], where the allocator (and a sanitizer's red zones) are at
// home; above it, from whole pages.
constexpr size_t kPagesFrom = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

void PageRelease::operator()(uint8_t* p) const noexcept {
  if (mapped)
    ::munmap(p, mapped);
  else
    delete[] p;
}

PageBuffer AllocatePages(size_t n, const char* what) {
  auto fail = [&] {
    return TagError(kErrOutOfMemory, std::string("Out of memory: ") + what + " needs " +
                                         std::to_string((n + (1 << 20) - 1) >> 20) +
                                         " MB, which could not be allocated");
  };
  if (n < kPagesFrom) {
    try {
      return PageBuffer(new uint8_t[n], PageRelease{0});
    } catch (const std::bad_alloc&) {
      throw fail();
    }
  }
  const size_t len = (n + kHugePage - 1) & ~(kHugePage - 1);
  if (len < n || len > SIZE_MAX - kHugePage) throw fail();
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) throw fail();
  // Keep only a huge-page-aligned stretch of len bytes.
  auto* base = static_cast<uint8_t*>(raw);
  auto* start = reinterpret_cast<uint8_t*>((uintptr_t(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (start > base) ::munmap(base, size_t(start - base));
  const size_t tail = size_t(base + len + kHugePage - (start + len));
  if (tail) ::munmap(start + len, tail);
  ::madvise(start, len, MADV_HUGEPAGE);
  return PageBuffer(start, PageRelease{len});
}

TagBytes::TagBytes(std::span<const uint8_t> file_bytes) {
  *this = ForFileSize(file_bytes.size());
  if (!file_bytes.empty()) std::memcpy(data_.get(), file_bytes.data(), file_bytes.size());
}

TagBytes TagBytes::ForFileSize(size_t file_size) {
  TagBytes bytes;
  bytes.data_ = AllocatePages(file_size + 1, "loading the file");
  bytes.size_ = file_size + 1;
  bytes.data_[file_size] = 0;
  return bytes;
}

namespace {
// Closes the descriptor on every path out of ReadTagFile.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

TagBytes ReadTagFile(const std::string& path) {
  auto fail = [&](int err) -> TagError {
    if (err == ENOENT || err == ENOTDIR)
      return TagError(kErrFileNotFound, "File not found: " + path);
    return TagError(kErrFileAccess, "Cannot read " + path + ": " + std::strerror(err));
  };
  // Without O_NONBLOCK a FIFO would hold the open until some writer came; it is refused below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) throw fail(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw fail(errno);
  if (S_ISDIR(st.st_mode)) throw fail(EISDIR);
  if (!S_ISREG(st.st_mode))
    throw TagError(kErrFileAccess, "Cannot read " + path + ": not a regular file");
  TagBytes bytes = TagBytes::ForFileSize(size_t(st.st_size));
  size_t done = 0, want = size_t(st.st_size);
  while (done < want) {
    ssize_t n = ::read(f.fd, bytes.MutableData() + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(errno);
    if (n == 0)
      throw TagError(kErrFileAccess, "Cannot read " + path + ": the file shrank while being read");
    done += size_t(n);
  }
  return bytes;
}

static std::string Hex(int64_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  uint64_t u = uint64_t(v);
  do {
    s.insert(s.begin(), digits[u & 15]);
    u >>= 4;
  } while (u);
  return "0x" + s;
}

static std::string At(int64_t offset) {
  return "offset " + std::to_string(offset) + " (" + Hex(offset) + ")";
}

void CheckReadable(const TagBytes& bytes, int64_t offset, int64_t count, const char* what) {
  if (count <= 0) return;
  // The first index that fails, were the bytes read one by one in ascending order.
  int64_t last_valid = int64_t(bytes.size()) - 1;  // -1 before a load
  int64_t bad;
  if (offset < 0) {
    bad = offset;
  } else if (offset + count - 1 > last_valid) {
    bad = offset > last_valid ? offset : last_valid + 1;
  } else {
    return;
  }
  if (bad < INT32_MIN || bad > INT32_MAX)
    throw TagError(kErrOverflow,
                   std::string("Overflow reading ") + what + " at " + At(offset) +
                       ": the position lies beyond the 2 GB that a tag can address",
                   offset);
  std::string where = std::string(what) + " at " + At(offset);
  if (bytes.empty())
    throw TagError(kErrOutOfRange, "Out of range reading " + where + ": no tag is loaded", offset);
  throw TagError(kErrOutOfRange,
                 "Out of range reading " + where + ": byte " + std::to_string(bad) +
                     " lies outside the file of " + std::to_string(bytes.FileSize()) + " bytes",
                 offset);
}

uint32_t ReadU32BE(const TagBytes& bytes, int64_t offset, const char* what) {
  CheckReadable(bytes, offset, 4, what);
  const uint8_t* p = bytes.data() + offset;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint32_t ReadU16BE(const TagBytes& bytes, int64_t offset, const char* what) {
  CheckReadable(bytes, offset, 2, what);
  const uint8_t* p = bytes.data() + offset;
  return uint32_t(p[0]) << 8 | uint32_t(p[1]);
}

std::string ReadAnsiString(const TagBytes& bytes, int64_t offset, int32_t count, const char* what) {
  if (count < 0) return {};
  CheckReadable(bytes, offset, int64_t(count) + 1, what);
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), size_t(count) + 1);
}

void ThrowFloatOverflow(uint32_t bits, int64_t offset, const char* what) {
  throw TagError(kErrOverflow,
                 std::string("Overflow reading ") + what + " at " + At(offset) + ": the single " +
                     Hex(bits) + " is " + ((bits & 0x7FFFFF) ? "a NaN" : "an infinity") +
                     ", which has no number form",
                 offset);
}

float ReadFloat(const TagBytes& bytes, int64_t offset, const char* what) {
  CheckReadable(bytes, offset, 4, what);
  uint32_t bits = LoadU32LE(bytes.data() + offset);
  if ((bits & 0x7F800000u) == 0x7F800000u) ThrowFloatOverflow(bits, offset, what);
  return std::bit_cast<float>(bits);
}

}  // namespace vellumar
