// What Linux offers beyond POSIX: huge pages, file mappings guarded against a file cut short,
// /proc for the memory left and for the names of open descriptors, the affinity mask, extended
// attributes and the attributes that forbid a rename.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

// Large blocks are aligned to huge pages, so that the system can back them with them.
constexpr size_t kHugePage = size_t(2) << 20;

// Reads a list or a value of unknown size: asked for its size first, and again should it grow
// in between.
template <class Read>
ssize_t ReadSized(std::vector<char>& buffer, const Read& read) {
  for (;;) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return size;
    buffer.resize(size_t(size));
    const ssize_t got = read(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(size_t(got));
      return got;
    }
    if (errno != ERANGE) return got;
  }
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

namespace {

// The mapped stretches of files that a bus error may land in. A guard has two holders: the
// mapping, whose stretch it covers until the mapping goes (UnmapPages withdraws it first), and
// the file's watch, which may ask afterwards whether a page was cut; the slot is free again once
// both have let go. The stretch is published and withdrawn under `seq`, odd while begin and end
// change, so that a handler on any thread takes only a stretch it read whole: never half of a
// new one, nor one half of the old and one of the next.
struct Guard {
  std::atomic<int> holders{0};
  std::atomic<uint32_t> seq{0};
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> cut{false};

  // Only the mapping's holder writes the stretch, so one writer at a time.
  void Publish(uintptr_t from, uintptr_t to) noexcept {
    const uint32_t s = seq.load();
    seq.store(s + 1);
    begin.store(from);
    end.store(to);
    seq.store(s + 2);
  }
  // Whether the stretch as last published whole holds `at`. A stretch being changed holds
  // nothing a fault can be in: it is taken before its file is mapped, and withdrawn before it
  // is unmapped.
  bool Covers(uintptr_t at, uintptr_t& to) const noexcept {
    const uint32_t s = seq.load();
    if (s & 1) return false;
    const uintptr_t from = begin.load();
    to = end.load();
    return seq.load() == s && from <= at && at < to;
  }
  void LetGo() noexcept { holders.fetch_sub(1); }
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "a signal handler reads the guards");
// More files than one process converts at once.
constexpr int kGuards = 16;
Guard g_guards[kGuards];
struct sigaction g_earlier_bus_handler {};
bool g_bus_ignored = false;
size_t g_page = 0;

// A read of a mapped page that the system cannot give (the file no longer holds it, or reading
// it failed) raises SIGBUS. The rest of the stretch from that page on gets zero pages, since a
// file cut short has none of them either, the guard is marked, and the read goes on; the file is
// refused afterwards (CheckUnchanged). mmap is a plain system call, safe here as the calls POSIX
// lists are. Any other bus error, a fault elsewhere or one sent with kill (which has no faulting
// address, and no instruction to repeat), ends the process by SIGBUS once the temporaries are
// gone, as CleanUpOnSignals's signals do; one sent to a program started with SIGBUS ignored stays
// ignored. The handler stays in place either way, so the guards keep working.
extern "C" void OnBusError(int sig, siginfo_t* info, void* context) {
  const bool fault = info->si_code > 0;
  if (fault) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Guard& g : g_guards) {
      uintptr_t end = 0;
      if (!g.Covers(at, end)) continue;
      const uintptr_t page = at & ~(uintptr_t(g_page) - 1);
      if (::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        break;
      g.cut.store(true);
      return;
    }
  } else if (g_bus_ignored) {
    return;
  }
  system::RemoveTemporaries();
  const struct sigaction& earlier = g_earlier_bus_handler;
  // A handler that was there first (a sanitizer's) reports a fault of the program's own.
  if (fault && (earlier.sa_flags & SA_SIGINFO)) {
    earlier.sa_sigaction(sig, info, context);
  } else if (fault && earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN) {
    earlier.sa_handler(sig);
  }
  ::signal(SIGBUS, SIG_DFL);
  // A fault repeats as the read is tried again on return; a sent one is sent again, and arrives
  // once the handler returns.
  if (!fault) ::raise(SIGBUS);
}

// The bus errors a guard holds: for [begin, end), or -1 when every one is taken or the handler
// cannot be set.
int TakeGuard(uintptr_t begin, uintptr_t end) {
  if (!system::HandleBusErrors()) return -1;
  for (int i = 0; i < kGuards; ++i) {
    int free = 0;
    if (!g_guards[i].holders.compare_exchange_strong(free, 2)) continue;
    g_guards[i].cut.store(false);
    g_guards[i].Publish(begin, end);
    return i;
  }
  return -1;
}

}  // namespace

bool system::HandleBusErrors() noexcept {
  static const bool handled = [] {
    g_page = size_t(::sysconf(_SC_PAGESIZE));
    struct sigaction on {};
    on.sa_sigaction = OnBusError;
    // A sent bus error that stays ignored must not cut short the system call it met.
    on.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    // Nothing may cut into the handler: an interrupt arriving while it removes the temporaries
    // would end the process before it is done.
    sigfillset(&on.sa_mask);
    struct sigaction was {};
    if (::sigaction(SIGBUS, nullptr, &was) != 0) return false;
    g_earlier_bus_handler = was;
    g_bus_ignored = !(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN;
    return ::sigaction(SIGBUS, &on, nullptr) == 0;
  }();
  return handled;
}

void system::UnmapPages(uint8_t* p, size_t mapped) noexcept {
  // A file's mapping takes its guard with it. No other guard can start at p: each is withdrawn
  // before its own pages are unmapped, so only a live mapping's stretch begins at its address.
  for (Guard& g : g_guards) {
    if (g.holders.load() == 0 || g.begin.load() != uintptr_t(p)) continue;
    g.Publish(0, 0);
    g.LetGo();
    break;
  }
  ::munmap(p, mapped);
}

uint8_t* system::MapFile(int fd, size_t size, size_t padding, size_t& mapped, int& guard) noexcept {
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  if (size == 0 || size > SIZE_MAX - padding - page) return nullptr;
  const size_t file_pages = (size + page - 1) & ~(page - 1);
  const size_t len = (size + padding + page - 1) & ~(page - 1);
  // Zero pages for the whole stretch first, the file's pages then laid over the start: the part
  // of the last file page past its end reads as zeros, and so do any pages beyond it.
  void* raw = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(raw);
  guard = TakeGuard(uintptr_t(start), uintptr_t(start + file_pages));
  if (guard < 0) {
    ::munmap(start, len);
    return nullptr;
  }
  if (::mmap(start, file_pages, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    ReleaseGuard(guard);
    UnmapPages(start, len);
    return nullptr;
  }
  mapped = len;
  return start;
}

bool system::MappingCut(int guard) noexcept {
  return g_guards[guard].cut.load();
}

void system::ReleaseGuard(int guard) noexcept {
  g_guards[guard].LetGo();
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

int CurrentCpu() {
  return ::sched_getcpu();
}

void SpreadOut(int creator_cpu, unsigned index) noexcept {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const bool creator_allowed =
      creator_cpu >= 0 && creator_cpu < CPU_SETSIZE && CPU_ISSET(creator_cpu, &allowed);
  const int count = CPU_COUNT(&allowed) - (creator_allowed ? 1 : 0);
  if (count <= 0) return;
  // Counted off without a list: a helper thread has nowhere to report a failed allocation.
  int left = int(index % unsigned(count)), target = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && target < 0; ++cpu)
    if (CPU_ISSET(cpu, &allowed) && cpu != creator_cpu && left-- == 0) target = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(target, &one);
  // Setting the calling thread's own mask moves it there before the call returns.
  if (::sched_setaffinity(0, sizeof one, &one) == 0)
    ::sched_setaffinity(0, sizeof allowed, &allowed);
}

int DescriptorNamed(const std::filesystem::path& path) {
  // /dev/fd and /proc/self lead to this folder.
  const std::filesystem::path own = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::filesystem::path p = path;
  // As many links as open() follows.
  for (int hops = 0; hops <= 40; ++hops) {
    std::error_code ec;
    const std::filesystem::path folder = p.parent_path();
    const std::string leaf = p.filename().string();
    if (!leaf.empty() && leaf.size() < 10 &&
        std::all_of(leaf.begin(), leaf.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::filesystem::canonical(folder.empty() ? "." : folder, ec) == own && !ec)
      return std::stoi(leaf);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) return -1;
    p = to.is_absolute() ? to : folder / to;
  }
  return -1;
}

void system::ReserveSpace(int fd, uint64_t size) noexcept {
  // Not posix_fallocate: where the file system has no fallocate, it writes zeros instead, which
  // would double the writing.
  if (size > 0 && size <= uint64_t(INT64_MAX)) ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
}

int system::CopyExtendedAttributes(int folder, const char* name, int to) {
  // Read through a descriptor of the old file where it may be read, otherwise by its name under
  // the folder's handle, which /proc gives a path of its own however long the folder's is.
  const int from =
      ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  auto list = [&](char* into, size_t n) {
    return from >= 0 ? ::flistxattr(from, into, n) : ::llistxattr(path.c_str(), into, n);
  };
  std::vector<char> names, value;
  int err = 0;
  if (ReadSized(names, list) < 0) {
    // A file system that keeps none.
    if (errno != ENOTSUP && errno != ENOSYS) err = errno;
  } else {
    for (size_t at = 0; at < names.size() && err == 0;) {
      const char* key = names.data() + at;
      at += std::strlen(key) + 1;
      auto get = [&](char* into, size_t n) {
        return from >= 0 ? ::fgetxattr(from, key, into, n)
                         : ::lgetxattr(path.c_str(), key, into, n);
      };
      if (ReadSized(value, get) < 0) {
        if (errno != ENODATA) err = errno;  // ENODATA: removed meanwhile
        continue;
      }
      // One the process may not set (a security label, a trusted attribute) stays behind, as
      // with cp; the ACL it can always set, the file being its own.
      if (::fsetxattr(to, key, value.data(), value.size(), 0) != 0 && errno != EPERM &&
          errno != ENOTSUP)
        err = errno;
    }
  }
  if (from >= 0) ::close(from);
  if (err != 0) return err;
  // What the new file was given of its own and the old one had not goes: above all an access ACL
  // inherited from the folder's default, which would widen what others may do with the file.
  // A security label is the system's, given to every file, and stays.
  std::vector<char> own;
  if (ReadSized(own, [&](char* into, size_t n) { return ::flistxattr(to, into, n); }) < 0)
    return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
  for (size_t at = 0; at < own.size();) {
    const std::string_view key = own.data() + at;
    at += key.size() + 1;
    if (key.starts_with("security.")) continue;
    bool kept = false;
    for (size_t old = 0; old < names.size() && !kept;) {
      kept = key == std::string_view(names.data() + old);
      old += std::strlen(names.data() + old) + 1;
    }
    if (!kept && ::fremovexattr(to, std::string(key).c_str()) != 0 && errno != ENODATA &&
        errno != EPERM && errno != ENOTSUP)
      return errno;
  }
  return 0;
}

const char* system::UnreplaceableReason(int folder, const char* name) noexcept {
  struct statx sx {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return nullptr;
  const uint64_t set = sx.stx_attributes & sx.stx_attributes_mask;
  if (set & STATX_ATTR_IMMUTABLE) return "it is immutable";
  if (set & STATX_ATTR_APPEND) return "it is append-only";
  // A file mounted over another (a container's bind mount) stays where it is.
  if (set & STATX_ATTR_MOUNT_ROOT) return "it is a mount point";
  return nullptr;
}

const char* system::FolderFlagsReason(int folder) noexcept {
  struct statx sx {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_TYPE, &sx) != 0) return nullptr;
  const uint64_t set = sx.stx_attributes & sx.stx_attributes_mask;
  // Files can be made in an append-only folder, but none renamed or removed there: the
  // temporary could neither take the target's name nor go.
  if (set & STATX_ATTR_IMMUTABLE) return "its folder is immutable";
  if (set & STATX_ATTR_APPEND) return "its folder is append-only";
  return nullptr;
}

}  // namespace vellumar
