/*
 * Replaces the global operator new and delete and stands in for mmap and munmap, so that both
 * kinds of memory feed the same atomic counters. A request first asks FailThisOne whether it must
 * fail, and is counted by Taken only once it has succeeded. Releases lower the live total but
 * leave the peak.
 */
#include "alloc_probe.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// Each block carries its size in front, so that a release knows what it gives back.
constexpr size_t kHeader = alignof(std::max_align_t);

std::atomic<size_t> live{0}, base{0}, peak{0}, largest{0};
std::atomic<int64_t> fail_countdown{0};  // > 0: the allocation that brings it to 0 fails
std::atomic<bool> failed{false};

void RaiseTo(std::atomic<size_t>& a, size_t v) {
  size_t prev = a.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends once another thread has stored v or more.
  while (v > prev && !a.compare_exchange_weak(prev, v, std::memory_order_relaxed)) {
  }
}

bool FailThisOne() {
  if (fail_countdown.load(std::memory_order_relaxed) <= 0) return false;
  // fetch_sub gives the value before the step: armed with 3, the third request sees 1 and fails,
  // and later ones find 0 and pass.
  if (fail_countdown.fetch_sub(1) != 1) return false;
  failed = true;
  return true;
}

void Taken(size_t n) {
  RaiseTo(peak, live.fetch_add(n, std::memory_order_relaxed) + n);
  RaiseTo(largest, n);
}

void* Allocate(size_t n) {
  if (FailThisOne()) throw std::bad_alloc();
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  Taken(n);
  // The header is as long as the strictest fundamental alignment, so the block behind it keeps
  // malloc's alignment.
  return static_cast<char*>(p) + kHeader;
}

void Release(void* q) noexcept {
  if (q == nullptr) return;
  char* p = static_cast<char*>(q) - kHeader;
  live.fetch_sub(*reinterpret_cast<size_t*>(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace allocprobe {

void Reset() {
  base = live.load();
  // Starting at the live total makes the reported peak begin at 0.
  peak = live.load();
  largest = 0;
}

size_t PeakSinceReset() {
  return peak - base;
}

size_t LargestSinceReset() {
  return largest;
}

void FailAllocation(int64_t n) {
  // Cleared before arming, or a failure on another thread could be wiped out.
  failed = false;
  fail_countdown = n;
}

bool Disarm() {
  fail_countdown = 0;
  return failed.load();
}

}  // namespace allocprobe

void* operator new(size_t n) {
  return Allocate(n);
}
void* operator new[](size_t n) {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}

extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
  if (FailThisOne()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  // The raw system call is needed because calling mmap by name would come back here.
  void* p = reinterpret_cast<void*>(::syscall(SYS_mmap, addr, len, prot, flags, fd, offset));
  if (p != MAP_FAILED) Taken(len);
  return p;
}

extern "C" int munmap(void* addr, size_t len) noexcept {
  const int r = int(::syscall(SYS_munmap, addr, len));
  if (r == 0) live.fetch_sub(len, std::memory_order_relaxed);
  return r;
}
