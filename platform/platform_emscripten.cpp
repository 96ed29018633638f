// What Emscripten offers beyond POSIX, for the web build: memory from the wasm heap, and one CPU,
// since the build has no threads (std::thread throws in it). Its files live in memory, with no
// extended attributes, file flags or standard streams reached by name.
#include <emscripten/heap.h>

#include <malloc.h>
#include <unistd.h>
#include <cstdlib>

#include "platform.h"
#include "system.h"

namespace vellumar {

// Plain heap memory: Emscripten's mmap zeroes what it hands out, which on a big level costs as
// much as filling it, and its munmap could give back a whole mapping only, never part of one.
uint8_t* system::MapPages(size_t n, size_t& mapped) noexcept {
  void* p = std::malloc(n);
  if (p == nullptr) return nullptr;
  mapped = n;
  return static_cast<uint8_t*>(p);
}

void system::UnmapPages(uint8_t* p, size_t) noexcept {
  std::free(p);
}

// Its files are in memory already: MapWholeFile reads them.
uint8_t* system::MapFile(int, size_t, size_t, size_t&, int&) noexcept {
  return nullptr;
}

bool system::MappingCut(int) noexcept {
  return false;
}

void system::ReleaseGuard(int) noexcept {}

// No signals reach a WebAssembly module.
bool system::HandleBusErrors() noexcept {
  return false;
}

// What the heap may still grow by, up to the most memory the module may have (4 GB for wasm32,
// or less where the browser allows less), and what is free inside it.
uint64_t AvailableMemory() {
  const uint64_t most = emscripten_get_heap_max();
  const auto top = uint64_t(uintptr_t(::sbrk(0)));
  const auto free_inside = uint64_t(mallinfo().fordblks);
  return (most > top ? most - top : 0) + free_inside;
}

unsigned UsableCpus() {
  return 1;
}

int CurrentCpu() {
  return -1;
}

void SpreadOut(int, unsigned) noexcept {}

int DescriptorNamed(const std::filesystem::path&) {
  return -1;
}

void system::ReserveSpace(int, uint64_t) noexcept {}

int system::CopyExtendedAttributes(int, const char*, int) {
  return 0;
}

const char* system::UnreplaceableReason(int, const char*) noexcept {
  return nullptr;
}

const char* system::FolderFlagsReason(int) noexcept {
  return nullptr;
}

}  // namespace vellumar
