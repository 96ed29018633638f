// What any POSIX system offers: files, the safe save, signals, the standard streams. The few
// things POSIX leaves open (the pages, the memory left, the CPUs allowed, extended attributes,
// what forbids a rename, the names of open descriptors) are in a file of each system's own,
// platform_linux.cpp for Linux.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

// Closes the descriptor on every path out, once: a copy would close it a second time, perhaps
// after the number was given to another file. A move hands it on.
struct Fd {
  int fd = -1;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TagError WriteError(const std::string& name, int err) {
  return TagError(kErrFileAccess, "Cannot write " + name + ": " + std::strerror(err));
}

TagError ReadError(const std::string& name, const std::string& why) {
  return TagError(kErrFileAccess, "Cannot read " + name + ": " + why);
}

TagError ReadError(const std::string& name, int err) {
  return ReadError(name, std::strerror(err));
}

TagError ShrankError(const std::string& name) {
  return ReadError(name, "the file shrank while being read");
}

// A large file is read in pieces side by side: each thread faults in, and so clears, its own
// part of the fresh buffer, which costs the system as much as the copy itself.
constexpr size_t kReadPiece = size_t(8) << 20;
// Pieces begin on huge-page boundaries, so that no two threads fault in the same page.
constexpr size_t kReadAlign = size_t(2) << 20;

// Reads want bytes from offset 0 of fd into out. A failure is the first piece's, by place.
template <typename Fail>
void ReadPieces(int fd, uint8_t* out, size_t want, const std::string& name, const Fail& fail) {
  const size_t pieces = std::clamp<size_t>(want / kReadPiece, 1, UsableCpus());
  const size_t step = (want / pieces + kReadAlign - 1) & ~(kReadAlign - 1);
  std::vector<int> errors(pieces, 0);  // per piece: errno, or -1 for the file shrinking
  const auto read_piece = [&](size_t i) {
    size_t done = std::min(want, i * step);
    const size_t end = std::min(want, done + step);
    while (done < end) {
      const ssize_t n = ::pread(fd, out + done, end - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        errors[i] = n < 0 ? errno : -1;
        return;
      }
      done += size_t(n);
    }
  };
  std::vector<std::thread> helpers;
  size_t i = 1;
  try {
    for (; i < pieces; ++i) helpers.emplace_back(read_piece, i);
  } catch (const std::system_error&) {
    // No room for another thread: the calling one reads what is left.
  }
  for (size_t rest = i; rest < pieces; ++rest) read_piece(rest);
  read_piece(0);
  for (std::thread& t : helpers) t.join();
  for (const int err : errors) {
    if (err > 0) throw fail(err);
    if (err < 0) throw ShrankError(name);
  }
}

}  // namespace

std::string PathText(const std::filesystem::path& path) {
  return path.string();
}

namespace {

// The regular file at path, open, and what fstat found; kErrFileNotFound or kErrFileAccess.
struct OpenedFile {
  std::string name;
  Fd f;
  struct stat st {};
};

template <typename Fail>
OpenedFile OpenToRead(const std::filesystem::path& path, const Fail& fail) {
  // Without O_NONBLOCK a FIFO would hold the open until some writer came; it is refused below.
  OpenedFile o{PathText(path), Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))};
  if (o.f.fd < 0) throw fail(errno);
  if (::fstat(o.f.fd, &o.st) != 0) throw fail(errno);
  if (S_ISDIR(o.st.st_mode)) throw fail(EISDIR);
  if (!S_ISREG(o.st.st_mode)) throw ReadError(o.name, "not a regular file");
  return o;
}

// A change made while the bytes were read or used can give bytes the file never held at once
// (one racing a truncation sees the cut page's zeros): such a file is refused, not converted.
void ThrowIfChanged(int fd, const struct stat& before, const std::string& name) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) throw ReadError(name, errno);
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (now.st_size < before.st_size) throw ShrankError(name);
  if (now.st_size != before.st_size || !same_time(now.st_mtim, before.st_mtim) ||
      !same_time(now.st_ctim, before.st_ctim))
    throw ReadError(name, "the file changed while being read");
}

}  // namespace

class FileWatch {
 public:
  FileWatch(OpenedFile file, int guard) : file_(std::move(file)), guard_(guard) {}
  ~FileWatch() { system::ReleaseGuard(guard_); }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  void Check() const {
    ThrowIfChanged(file_.f.fd, file_.st, file_.name);
    // A page the system could not give though the file is as it was: it failed to read it, as
    // a read would have failed with EIO.
    if (system::MappingCut(guard_)) throw ReadError(file_.name, EIO);
  }

 private:
  OpenedFile file_;
  int guard_;
};

namespace {

template <typename Fail>
FileContents ReadOpened(const OpenedFile& o, size_t padding, const Fail& fail) {
  const size_t want = size_t(o.st.st_size);
  if (want > SIZE_MAX - padding) throw fail(EFBIG);
  FileContents file{AllocatePages(want + padding, "loading the file"), want, nullptr};
  std::memset(file.Data.get() + want, 0, padding);
  ReadPieces(o.f.fd, file.Data.get(), want, o.name, fail);
  ThrowIfChanged(o.f.fd, o.st, o.name);
  return file;
}

// The error of a failed open or read of the file `name`.
auto ReadFailure(const std::string& name) {
  return [name](int err) -> TagError {
    if (err == ENOENT || err == ENOTDIR)
      return TagError(kErrFileNotFound, "File not found: " + name);
    return ReadError(name, err);
  };
}

}  // namespace

FileContents ReadWholeFile(const std::filesystem::path& path, size_t padding) {
  const auto fail = ReadFailure(PathText(path));
  return ReadOpened(OpenToRead(path, fail), padding, fail);
}

FileContents MapWholeFile(const std::filesystem::path& path, size_t padding) {
  const auto fail = ReadFailure(PathText(path));
  OpenedFile o = OpenToRead(path, fail);
  size_t mapped = 0;
  int guard = -1;
  uint8_t* p = system::MapFile(o.f.fd, size_t(o.st.st_size), padding, mapped, guard);
  if (p == nullptr) return ReadOpened(o, padding, fail);
  FileContents file{PageBuffer(p, PageRelease{mapped}), size_t(o.st.st_size), nullptr};
  try {
    file.Watch = std::make_shared<const FileWatch>(std::move(o), guard);
  } catch (...) {
    system::ReleaseGuard(guard);
    throw;
  }
  return file;
}

void CheckUnchanged(const FileWatch& watch) {
  watch.Check();
}

bool IdentityOf(const std::filesystem::path& path, FileIdentity& identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  identity = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

const int kStandardOutput = STDOUT_FILENO;

namespace {

// Writes the pieces to fd, many to a call: at *offset and on when offset is set, else at the
// descriptor's position.
void WriteAllPieces(int fd, std::span<const std::string_view> pieces, const std::string& name,
                    uint64_t* offset) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  for (size_t next = 0; next < pieces.size();) {
    iov.clear();
    for (; next < pieces.size() && iov.size() < IOV_MAX; ++next)
      if (!pieces[next].empty())
        iov.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
    for (size_t first = 0; first < iov.size();) {
      const auto count = int(iov.size() - first);
      const ssize_t n = offset ? ::pwritev(fd, iov.data() + first, count, off_t(*offset))
                               : ::writev(fd, iov.data() + first, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw WriteError(name, errno);
      if (n == 0) throw WriteError(name, EIO);
      if (offset) *offset += uint64_t(n);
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

}  // namespace

void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& name) {
  WriteAllPieces(fd, pieces, name, nullptr);
}

namespace {

// What a safe save holds, apart from the class so that the steps below can share it.
struct SaveState {
  std::string name;              // as the caller named it
  std::filesystem::path target;  // what the name leads to, links followed
  int folder = -1;               // the target's folder, open: every file below is named in it
  std::string base;              // the target's name in its folder
  std::string temporary;         // the temporary's name in the folder; empty when in place
  int fd = -1;
  int slot = -1;  // of the temporary, for an interrupt to remove
  bool exists = false;
  struct stat old {};  // the target's, when it exists
  bool committed = false;
};

TagError FolderError(const std::filesystem::path& folder, int err) {
  return TagError(kErrFileAccess, "Cannot create a file in " +
                                      PathText(folder.empty() ? "." : folder) + ": " +
                                      std::strerror(err));
}

TagError WriteError(const std::string& name, const std::string& why) {
  return TagError(kErrFileAccess, "Cannot write " + name + ": " + why);
}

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

// A handle that the *at calls take; O_PATH needs no right to list the folder, which a folder
// that others may only drop files into does not give.
int OpenFolder(const std::filesystem::path& folder) {
#ifdef O_PATH
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  return ::open(folder.empty() ? "." : folder.c_str(), kFlags);
}

// A temporary name beside base: ".NAME.XXXXXXXX.tmp", NAME cut short (at a character's start)
// where the whole would be longer than the folder allows, so that every name it accepts can be
// saved.
std::string TemporaryName(int folder, const std::string& base, uint32_t random) {
  constexpr size_t kAround = 1 + 1 + 8 + 4;  // ".", ".", the hex digits, ".tmp"
  const long allowed = ::fpathconf(folder, _PC_NAME_MAX);
  const size_t most = allowed > long(kAround) ? size_t(allowed) - kAround : NAME_MAX - kAround;
  size_t keep = std::min(base.size(), most);
  while (keep > 0 && keep < base.size() && (uint8_t(base[keep]) & 0xC0) == 0x80) --keep;
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, random >>= 4) hex[size_t(i)] = "0123456789abcdef"[random & 15];
  std::string name = ".";
  name.append(base, 0, keep);
  return name + "." + hex + ".tmp";
}

// Refuses, before anything is written, an existing target that the final rename could not
// replace although the process may write it.
void CheckReplaceable(const SaveState& s, const struct stat& st) {
  if (const char* why = system::UnreplaceableReason(s.folder, s.base.c_str()))
    throw WriteError(s.name, std::string(why) + ", so it cannot be replaced");
  struct stat dir {};
  if (::fstat(s.folder, &dir) != 0) return;
  // In a sticky folder (/tmp, a shared drop folder) only the file's or the folder's owner may
  // remove or replace a file; root may always.
  const uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && dir.st_uid != me)
    throw WriteError(s.name,
                     "it belongs to another user, in a folder where only a file's owner may "
                     "replace it");
}

// Gives the temporary what the old file had and closes it, ready for its rename.
void Seal(SaveState& s) {
  if (s.exists) {
    // The old owner and group where the process may give them (root, or a group it is in), then
    // the extended attributes (the ACL among them), then the old permissions, which a change of
    // owner could have cut and which set an ACL's mask from their group bits.
    if ((s.old.st_uid != ::geteuid() || s.old.st_gid != ::getegid()) &&
        ::fchown(s.fd, s.old.st_uid, s.old.st_gid) != 0)
      (void)!::fchown(s.fd, uid_t(-1), s.old.st_gid);
    if (const int err = system::CopyExtendedAttributes(s.folder, s.base.c_str(), s.fd))
      throw WriteError(
          s.name, std::string("its extended attributes could not be kept: ") + std::strerror(err));
    if (::fchmod(s.fd, s.old.st_mode & 07777) != 0) throw WriteError(s.name, errno);
  }
  const int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) throw WriteError(s.name, errno);
}

void Committed(SaveState& s) {
  s.committed = true;
  system::ForgetTemporary(s.slot);
  s.slot = -1;
}

// The signals that end a process by default and are never a fault of its own.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE, SIGUSR1, SIGUSR2, SIGXCPU,
                  SIGVTALRM, SIGPROF})
    sigaddset(&set, sig);
#ifdef SIGPOLL
  sigaddset(&set, SIGPOLL);
#endif
#ifdef SIGPWR
  sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
  sigaddset(&set, SIGSTKFLT);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// Those that report a fault of the program itself, but may also be sent to it from outside.
// SIGBUS is the mapped files' (system::HandleBusErrors).
constexpr int kFaultSignals[] = {SIGABRT, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Every signal whose handler removes the temporaries: blocked while one of them runs, and while
// renames run that must not be cut off halfway.
sigset_t CleaningSignals() {
  sigset_t set = EndingSignals();
  for (int sig : kFaultSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGBUS);
  return set;
}

// Keeps the signals that clean up off this thread while renames run that must not be cut off
// halfway; one that reaches another thread meanwhile waits for them in its handler. A fault of
// this thread's own meanwhile ends the process at once.
class RenamesUnderWay {
 public:
  RenamesUnderWay() {
    const sigset_t cleaning = CleaningSignals();
    ::pthread_sigmask(SIG_BLOCK, &cleaning, &was_);
    system::BeginRenames();
  }
  ~RenamesUnderWay() {
    system::EndRenames();
    ::pthread_sigmask(SIG_SETMASK, &was_, nullptr);
  }
  RenamesUnderWay(const RenamesUnderWay&) = delete;
  RenamesUnderWay& operator=(const RenamesUnderWay&) = delete;

 private:
  sigset_t was_;
};

// Keeps the old file of s under a fresh temporary name: a second link where the file system
// allows one, so that the name never goes missing, or else the file itself renamed.
std::string KeepOldFile(const SaveState& s) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string kept = TemporaryName(s.folder, s.base, rd());
    if (::linkat(s.folder, s.base.c_str(), s.folder, kept.c_str(), 0) == 0) return kept;
    if (errno == EEXIST) continue;
    // No second link here (a file system without them, another user's file): a file of our own
    // takes the name first, so that the rename cannot replace anyone else's.
    const int placeholder =
        ::openat(s.folder, kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (placeholder < 0 && errno == EEXIST) continue;
    if (placeholder < 0) throw WriteError(s.name, errno);
    ::close(placeholder);
    if (::renameat(s.folder, s.base.c_str(), s.folder, kept.c_str()) == 0) return kept;
    const int err = errno;
    ::unlinkat(s.folder, kept.c_str(), 0);
    throw WriteError(s.name, err);
  }
  throw WriteError(s.name, EEXIST);
}

// Undoes a companion's replacement: its old file (kept, when there was one) goes back under its
// name, over the new one; a companion that was new is removed. Returns the error that kept the
// old file from going back, or 0.
int PutBack(const SaveState& s, const std::string& kept, bool renamed) {
  if (kept.empty()) {
    if (renamed) ::unlinkat(s.folder, s.base.c_str(), 0);
    return 0;
  }
  if (::renameat(s.folder, kept.c_str(), s.folder, s.base.c_str()) != 0) return errno;
  // Two links of one file: the rename does nothing, and the second link goes.
  ::unlinkat(s.folder, kept.c_str(), 0);
  return 0;
}

}  // namespace

bool IdentityOfDescriptor(int fd, FileIdentity& identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  identity = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

std::string UnwritableFolderReason(const std::filesystem::path& target) {
  std::filesystem::path file;
  try {
    file = FollowLinks(target, PathText(target));
  } catch (const TagError&) {
    return {};  // a loop of links, which the safe save refuses with its reason
  }
  const int folder = OpenFolder(file.parent_path());
  if (folder < 0) return {};
  const char* why = system::FolderFlagsReason(folder);
  ::close(folder);
  return why ? why : "";
}

struct SafeSave::State : SaveState {};

SafeSave::SafeSave(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.name = PathText(path);
  s.target = FollowLinks(path, s.name);
  const std::filesystem::path folder = s.target.parent_path();
  s.base = s.target.filename().string();
  if (s.base.empty() || s.base == "." || s.base == "..") throw WriteError(s.name, EISDIR);
  s.folder = OpenFolder(folder);
  if (s.folder < 0) throw FolderError(folder, errno);
  struct stat st {};
  if (::fstatat(s.folder, s.base.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) throw WriteError(s.name, EISDIR);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw WriteError(s.name, EACCES);
    // A device or a FIFO takes the text itself: a rename would put a plain file in its place.
    if (!S_ISREG(st.st_mode)) {
      if (::faccessat(s.folder, s.base.c_str(), W_OK, 0) != 0) throw WriteError(s.name, errno);
      s.fd = ::openat(s.folder, s.base.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (s.fd < 0) throw WriteError(s.name, errno);
      return;
    }
    CheckReplaceable(s, st);
    if (::faccessat(s.folder, s.base.c_str(), W_OK, 0) != 0) throw WriteError(s.name, errno);
    s.exists = true;
    s.old = st;
  } else if (errno != ENOENT) {
    throw WriteError(s.name, errno);
  }

  // A new file is created as a plain create would make it, the umask applied by the system; one
  // that replaces another stays private until it is given the old one's permissions.
  const mode_t mode = s.exists ? 0600 : 0666;
  std::random_device rd;
  for (int attempt = 0; attempt < 16 && s.fd < 0; ++attempt) {
    s.temporary = TemporaryName(s.folder, s.base, rd());
    // Kept before it exists, so that no interrupt falls between its creation and its keeping.
    s.slot = system::KeepTemporary(s.folder, s.temporary);
    s.fd = ::openat(s.folder, s.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (s.fd >= 0) break;
    const int err = errno;
    system::ForgetTemporary(s.slot);
    s.slot = -1;
    if (err != EEXIST) throw FolderError(folder, err);
  }
  if (s.fd < 0) throw WriteError(s.name, EEXIST);
}

SafeSave::~SafeSave() {
  State& s = *state_;
  if (s.fd >= 0) ::close(s.fd);
  if (!s.committed && !s.temporary.empty()) ::unlinkat(s.folder, s.temporary.c_str(), 0);
  system::ForgetTemporary(s.slot);
  if (s.folder >= 0) ::close(s.folder);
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

void SafeSave::WriteAt(uint64_t offset, std::span<const std::string_view> pieces) {
  WriteAllPieces(state_->fd, pieces, state_->name, &offset);
}

void SafeSave::Reserve(uint64_t size) {
  if (!InPlace()) system::ReserveSpace(state_->fd, size);
}

void SafeSave::Commit() {
  State& s = *state_;
  Seal(s);
  if (!s.temporary.empty() &&
      ::renameat(s.folder, s.temporary.c_str(), s.folder, s.base.c_str()) != 0)
    throw WriteError(s.name, errno);
  Committed(s);
}

void SafeSave::CommitWith(SafeSave& companion) {
  State& s = *state_;
  State& c = *companion.state_;
  if (s.temporary.empty() || c.temporary.empty()) {
    // Written in place, either has nothing to take back.
    companion.Commit();
    Commit();
    return;
  }
  Seal(c);
  Seal(s);
  const RenamesUnderWay held;
  const std::string kept = c.exists ? KeepOldFile(c) : std::string();
  bool renamed = false;
  auto fail = [&](const SaveState& which, int err) {
    std::string why = std::strerror(err);
    if (const int lost = PutBack(c, kept, renamed))
      why += "; the old " + c.name + " could not be put back (" + std::strerror(lost) +
             ") and is kept as " + PathText(c.target.parent_path() / kept);
    return WriteError(which.name, why);
  };
  if (::renameat(c.folder, c.temporary.c_str(), c.folder, c.base.c_str()) != 0)
    throw fail(c, errno);
  renamed = true;
  if (::renameat(s.folder, s.temporary.c_str(), s.folder, s.base.c_str()) != 0)
    throw fail(s, errno);
  if (!kept.empty()) ::unlinkat(c.folder, kept.c_str(), 0);
  Committed(c);
  Committed(s);
}

void system::RemoveFile(int folder, const PathChar* name) noexcept {
  ::unlinkat(folder, name, 0);
}

// Runs on whichever thread the signal meets, with the signals that clean up blocked: removes the
// temporaries, then lets the signal end the process as it would have without the handler.
extern "C" void OnEndingSignal(int sig) {
  system::RemoveTemporaries();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

namespace {

// What each fault signal did before CleanUpOnSignals.
struct sigaction g_before_fault[NSIG];

}  // namespace

// A fault signal sent from outside (kill) cleans up as an ending signal does. A fault of the
// process itself (a faulting instruction, abort, a raise of its own) goes where it went before,
// at once: the process may be in no state to clean up, and a fault in the middle of a pair's
// renames must not wait for them.
extern "C" void OnFaultSignal(int sig, siginfo_t* info, void* context) {
  if (info->si_code <= 0 && info->si_pid != ::getpid()) return OnEndingSignal(sig);
  const struct sigaction& before = g_before_fault[sig];
  if (before.sa_flags & SA_SIGINFO) {
    before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  } else {
    ::signal(sig, SIG_DFL);
    // A faulting instruction faults again on return; a signal raised is raised again.
    if (info->si_code <= 0) ::raise(sig);
  }
}

void CleanUpOnSignals() {
  const sigset_t ending = EndingSignals();
  struct sigaction on {};
  on.sa_handler = OnEndingSignal;
  on.sa_mask = CleaningSignals();
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sigismember(&ending, sig) != 1) continue;
    struct sigaction was {};
    // An ignored signal (nohup, a background job without job control, a parent's choice) stays
    // ignored.
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &on, nullptr);
  }
  struct sigaction fault {};
  fault.sa_sigaction = OnFaultSignal;
  // On the alternate stack where one is set (a sanitizer's), so that a stack overflow reaches it.
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  fault.sa_mask = CleaningSignals();
  for (int sig : kFaultSignals) {
    struct sigaction& was = g_before_fault[sig];
    if (::sigaction(sig, nullptr, &was) != 0 ||
        (!(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN))
      continue;
    ::sigaction(sig, &fault, nullptr);
  }
  system::HandleBusErrors();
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
