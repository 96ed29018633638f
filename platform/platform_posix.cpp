// What any POSIX system offers: files, the safe save, signals, the standard streams. The few
// things POSIX leaves open (huge pages, the memory left, the CPUs allowed) are in a file of each
// system's own, platform_linux.cpp for Linux.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

// Closes the descriptor on every path out, once: a copy would close it a second time, perhaps
// after the number was given to another file.
struct Fd {
  int fd = -1;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TagError WriteError(const std::string& name, int err) {
  return TagError(kErrFileAccess, "Cannot write " + name + ": " + std::strerror(err));
}

}  // namespace

void system::UnmapPages(uint8_t* p, size_t mapped) noexcept {
  ::munmap(p, mapped);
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
  int slot = -1;  // of the temporary, for an interrupt to remove
  bool exists = false;
  struct stat old {};  // the target's, when it exists
  bool committed = false;
};

namespace {

// The most links followed in a row: Linux's own limit (MAXSYMLINKS), so that any chain open()
// follows is followed here too.
constexpr int kMaxLinks = 40;

// A link is followed as open() follows it, a relative one from its own folder: the file it
// names is the one replaced, or created when it does not exist yet.
std::filesystem::path FollowLinks(const std::filesystem::path& path, const std::string& name) {
  std::filesystem::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxLinks) throw WriteError(name, ELOOP);
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) throw WriteError(name, ec.value());
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
}

// The temporary's name: ".NAME.XXXXXXXX.tmp", NAME cut short (at a character's start) where
// the whole would be longer than the folder allows, so that every name it accepts can be saved.
std::string TemporaryName(const std::filesystem::path& folder, const std::string& base,
                          uint32_t random) {
  constexpr size_t kAround = 1 + 1 + 8 + 4;  // ".", ".", the hex digits, ".tmp"
  const long allowed = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t most = allowed > long(kAround) ? size_t(allowed) - kAround : NAME_MAX - kAround;
  size_t keep = std::min(base.size(), most);
  while (keep > 0 && keep < base.size() && (uint8_t(base[keep]) & 0xC0) == 0x80) --keep;
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, random >>= 4) hex[size_t(i)] = "0123456789abcdef"[random & 15];
  std::string name = ".";
  name.append(base, 0, keep);
  return name + "." + hex + ".tmp";
}

}  // namespace

SafeSave::SafeSave(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.name = PathText(path);
  s.target = FollowLinks(path, s.name);
  struct stat st {};
  if (::stat(s.target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw WriteError(s.name, EISDIR);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw WriteError(s.name, EACCES);
    if (::access(s.target.c_str(), W_OK) != 0) throw WriteError(s.name, errno);
    // A device or a FIFO takes the text itself: a rename would put a plain file in its place.
    if (!S_ISREG(st.st_mode)) {
      s.fd = ::open(s.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (s.fd < 0) throw WriteError(s.name, errno);
      return;
    }
    s.exists = true;
    s.old = st;
  } else if (errno != ENOENT) {
    throw WriteError(s.name, errno);
  }

  const std::filesystem::path folder = s.target.parent_path();
  const std::string base = s.target.filename().string();
  // A new file is created as a plain create would make it, the umask applied by the system; one
  // that replaces another stays private until it is given the old one's permissions.
  const mode_t mode = s.exists ? 0600 : 0666;
  std::random_device rd;
  for (int attempt = 0; attempt < 16 && s.fd < 0; ++attempt) {
    s.temporary = folder / TemporaryName(folder, base, rd());
    // Kept before it exists, so that no interrupt falls between its creation and its keeping.
    s.slot = system::KeepTemporary(s.temporary);
    s.fd = ::open(s.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (s.fd >= 0) break;
    const int err = errno;
    system::ForgetTemporary(s.slot);
    s.slot = -1;
    if (err != EEXIST)
      throw TagError(kErrFileAccess, "Cannot create a file in " +
                                         PathText(folder.empty() ? "." : folder) + ": " +
                                         std::strerror(err));
  }
  if (s.fd < 0) throw WriteError(s.name, EEXIST);
}

SafeSave::~SafeSave() {
  State& s = *state_;
  if (s.fd >= 0) ::close(s.fd);
  if (!s.committed && !s.temporary.empty()) ::unlink(s.temporary.c_str());
  system::ForgetTemporary(s.slot);
}

bool SafeSave::InPlace() const {
  return state_->temporary.empty();
}

uint64_t SafeSave::FreeSpace() const {
  struct statvfs v {};
  if (::fstatvfs(state_->fd, &v) != 0) return UINT64_MAX;
  // Root may write into the blocks the file system keeps back from users.
  const uint64_t blocks = ::geteuid() == 0 ? v.f_bfree : v.f_bavail;
  return blocks * uint64_t(v.f_frsize);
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
  if (s.exists) {
    // The old owner and group where the process may give them (root, or a group it is in), then
    // the old permissions, which a change of owner could have cut.
    if ((s.old.st_uid != ::geteuid() || s.old.st_gid != ::getegid()) &&
        ::fchown(s.fd, s.old.st_uid, s.old.st_gid) != 0)
      (void)!::fchown(s.fd, uid_t(-1), s.old.st_gid);
    if (::fchmod(s.fd, s.old.st_mode & 07777) != 0) throw WriteError(s.name, errno);
  }
  const int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) throw WriteError(s.name, errno);
  if (!s.temporary.empty() && ::rename(s.temporary.c_str(), s.target.c_str()) != 0)
    throw WriteError(s.name, errno);
  s.committed = true;
  system::ForgetTemporary(s.slot);
  s.slot = -1;
}

void system::RemoveFile(const PathChar* path) noexcept {
  ::unlink(path);
}

// Runs on whichever thread the signal meets, with the four signals blocked: removes the
// temporaries, then lets the signal end the process as it would have without the handler.
extern "C" void OnEndingSignal(int sig) {
  system::RemoveTemporaries();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void CleanUpOnSignals() {
  static constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction on {};
  on.sa_handler = OnEndingSignal;
  sigemptyset(&on.sa_mask);
  for (int sig : kEnding) sigaddset(&on.sa_mask, sig);
  for (int sig : kEnding) {
    struct sigaction was {};
    // An ignored signal (nohup, a background job without job control) stays ignored.
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &on, nullptr);
  }
  // Over a file-size limit a write fails with EFBIG, which is reported, instead of the process
  // being killed with its temporary left behind.
  ::signal(SIGXFSZ, SIG_IGN);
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
