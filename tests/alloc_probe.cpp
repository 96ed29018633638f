#include "alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Each block carries its size in front, so that a release knows what it gives back.
constexpr size_t kHeader = alignof(std::max_align_t);

std::atomic<size_t> live{0}, base{0}, peak{0}, largest{0};

void RaiseTo(std::atomic<size_t>& a, size_t v) {
  size_t prev = a.load(std::memory_order_relaxed);
  while (v > prev && !a.compare_exchange_weak(prev, v, std::memory_order_relaxed)) {
  }
}

void* Allocate(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  RaiseTo(peak, live.fetch_add(n, std::memory_order_relaxed) + n);
  RaiseTo(largest, n);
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
  peak = live.load();
  largest = 0;
}

size_t PeakSinceReset() {
  return peak - base;
}

size_t LargestSinceReset() {
  return largest;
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
