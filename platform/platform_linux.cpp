// What Linux offers beyond POSIX: huge pages, /proc for the memory left, and the affinity mask.
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

// Large blocks are aligned to huge pages, so that the system can back them with them.
constexpr size_t kHugePage = size_t(2) << 20;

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

}  // namespace vellumar
