// The operating system as Linux and other POSIX systems offer it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

// Large blocks are aligned to huge pages, so that the system can back them with them.
constexpr size_t kHugePage = size_t(2) << 20;

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TagError WriteError(const std::string& name, int err) {
  return TagError(kErrFileAccess, "Cannot write " + name + ": " + std::strerror(err));
}

}  // namespace

uint8_t* system::MapPages(size_t n, size_t& mapped) noexcept {
  const size_t len = (n + kHugePage - 1) & ~(kHugePage - 1);
  if (len < n || len > SIZE_MAX - kHugePage) return nullptr;
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // Keep only a huge-page-aligned stretch of len bytes.
  auto* base = static_cast<uint8_t*>(raw);
  auto* start = reinterpret_cast<uint8_t*>((uintptr_t(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (start > base) ::munmap(base, size_t(start - base));
  const size_t tail = size_t(base + len + kHugePage - (start + len));
  if (tail) ::munmap(start + len, tail);
  ::madvise(start, len, MADV_HUGEPAGE);
  mapped = len;
  return start;
}

void system::UnmapPages(uint8_t* p, size_t mapped) noexcept {
  ::munmap(p, mapped);
}

uint64_t AvailableMemory() {
  uint64_t available = UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb;
  while (meminfo >> key >> kb) {
    if (key == "MemAvailable:") {
      available = kb * 1024;
      break;
    }
    meminfo.ignore(INT_MAX, '\n');
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    uint64_t used = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    const uint64_t left = lim.rlim_cur > used ? lim.rlim_cur - used : 0;
    available = std::min(available, left);
  }
  return available;
}

unsigned UsableCpus() {
  cpu_set_t set;
  const unsigned n = ::sched_getaffinity(0, sizeof set, &set) == 0
                         ? unsigned(CPU_COUNT(&set))
                         : std::thread::hardware_concurrency();
  return std::max(n, 1u);
}

std::string PathText(const std::filesystem::path& path) {
  return path.string();
}

FileContents ReadWholeFile(const std::filesystem::path& path, size_t padding) {
  const std::string name = PathText(path);
  auto fail = [&](int err) -> TagError {
    if (err == ENOENT || err == ENOTDIR)
      return TagError(kErrFileNotFound, "File not found: " + name);
    return TagError(kErrFileAccess, "Cannot read " + name + ": " + std::strerror(err));
  };
  // Without O_NONBLOCK a FIFO would hold the open until some writer came; it is refused below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) throw fail(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw fail(errno);
  if (S_ISDIR(st.st_mode)) throw fail(EISDIR);
  if (!S_ISREG(st.st_mode))
    throw TagError(kErrFileAccess, "Cannot read " + name + ": not a regular file");
  const size_t want = size_t(st.st_size);
  if (want > SIZE_MAX - padding) throw fail(EFBIG);
  FileContents file{AllocatePages(want + padding, "loading the file"), want};
  std::memset(file.Data.get() + want, 0, padding);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = ::read(f.fd, file.Data.get() + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(errno);
    if (n == 0)
      throw TagError(kErrFileAccess, "Cannot read " + name + ": the file shrank while being read");
    done += size_t(n);
  }
  return file;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

const int kStandardOutput = STDOUT_FILENO;

void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& name) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  for (size_t next = 0; next < pieces.size();) {
    iov.clear();
    for (; next < pieces.size() && iov.size() < IOV_MAX; ++next)
      if (!pieces[next].empty())
        iov.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
    for (size_t first = 0; first < iov.size();) {
      const ssize_t n = ::writev(fd, iov.data() + first, int(iov.size() - first));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw WriteError(name, errno);
      if (n == 0) throw WriteError(name, EIO);
      // After a short write, the rest of the batch goes in the next call.
      size_t done = size_t(n);
      while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (done > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
}

struct SafeSave::State {
  std::string name;                 // as the caller named it
  std::filesystem::path target;     // what the name leads to, links followed
  std::filesystem::path temporary;  // empty when the target is written in place
  int fd = -1;
  bool exists = false;
  mode_t mode = 0666;
  bool committed = false;
};

namespace {

// A link is followed, as an ordinary write would follow it.
std::filesystem::path FollowLinks(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target;
}

}  // namespace

SafeSave::SafeSave(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.name = PathText(path);
  s.target = FollowLinks(path);
  struct stat st {};
  s.exists = ::stat(s.target.c_str(), &st) == 0;
  if (s.exists) {
    if (S_ISDIR(st.st_mode)) throw WriteError(s.name, EISDIR);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw WriteError(s.name, EACCES);
    if (::access(s.target.c_str(), W_OK) != 0) throw WriteError(s.name, errno);
    // A device or a FIFO takes the text itself: a rename would put a plain file in its place.
    if (!S_ISREG(st.st_mode)) {
      s.fd = ::open(s.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (s.fd < 0) throw WriteError(s.name, errno);
      return;
    }
    s.mode = st.st_mode & 07777;
  }

  const std::string base = s.target.filename().string();
  std::random_device rd;
  for (int attempt = 0; attempt < 16 && s.fd < 0; ++attempt) {
    s.temporary = s.target.parent_path() / ("." + base + "." + std::to_string(rd()) + ".tmp");
    s.fd = ::open(s.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s.fd < 0 && errno != EEXIST) throw WriteError(s.name, errno);
  }
  if (s.fd < 0) throw WriteError(s.name, EEXIST);
}

SafeSave::~SafeSave() {
  if (state_->fd >= 0) ::close(state_->fd);
  if (!state_->committed && !state_->temporary.empty()) ::unlink(state_->temporary.c_str());
}

bool SafeSave::InPlace() const {
  return state_->temporary.empty();
}

uint64_t SafeSave::FreeSpace() const {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(state_->temporary, ec);
  return ec ? UINT64_MAX : uint64_t(space.available);
}

const std::string& SafeSave::Name() const {
  return state_->name;
}

void SafeSave::Write(std::span<const std::string_view> pieces) {
  WritePieces(state_->fd, pieces, state_->name);
}

void SafeSave::WriteAt(uint64_t offset, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(state_->fd, text.data(), text.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WriteError(state_->name, errno);
    if (n == 0) throw WriteError(state_->name, EIO);
    text.remove_prefix(size_t(n));
    offset += uint64_t(n);
  }
}

void SafeSave::Commit() {
  State& s = *state_;
  if (!s.temporary.empty()) {
    if (!s.exists) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      s.mode = 0666 & ~mask;
    }
    if (::fchmod(s.fd, s.mode) != 0) throw WriteError(s.name, errno);
  }
  const int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) throw WriteError(s.name, errno);
  if (!s.temporary.empty() && ::rename(s.temporary.c_str(), s.target.c_str()) != 0)
    throw WriteError(s.name, errno);
  s.committed = true;
}

std::vector<std::filesystem::path> ProgramArguments(int argc, char** argv) {
  return std::vector<std::filesystem::path>(argv, argv + argc);
}

void UseBinaryStandardStreams() {}

void WriteStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void HoldOwnConsole(const std::string&) {}

}  // namespace vellumar
