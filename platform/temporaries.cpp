// The temporary files an interrupt must remove. A signal handler may neither allocate nor take a
// lock, so the names sit in fixed slots, each taken and freed through one atomic state.
#include <array>
#include <atomic>
#include <thread>

#include "system.h"

namespace vellumar::system {

namespace {

// A save writes at most two files at once (an OBJ and its library); the window and the converter
// each run one save at a time.
constexpr size_t kSlots = 16;
constexpr size_t kPathRoom = 4096;

enum State : int { kFree, kFilling, kKept, kRemoving };

struct Slot {
  std::atomic<int> state{kFree};
  int folder = kNoFolder;
  PathChar name[kPathRoom];
};

std::array<Slot, kSlots> slots;

// Whether renames are under way, or the process is ending and none may start.
enum Renaming : int { kIdle, kRenaming, kEnding };
std::atomic<int> renaming{kIdle};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free atomics");

}  // namespace

int KeepTemporary(int folder, std::basic_string_view<PathChar> name) noexcept {
  if (name.size() >= kPathRoom) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    slots[i].folder = folder;
    name.copy(slots[i].name, name.size());
    slots[i].name[name.size()] = 0;
    slots[i].state.store(kKept, std::memory_order_release);
    return int(i);
  }
  return -1;
}

void ForgetTemporary(int slot) noexcept {
  if (slot < 0) return;
  // A slot being removed is left to the handler, which ends the process.
  int expected = kKept;
  slots[size_t(slot)].state.compare_exchange_strong(expected, kFree);
}

void BeginRenames() noexcept {
  for (;;) {
    int expected = kIdle;
    if (renaming.compare_exchange_weak(expected, kRenaming, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}

void EndRenames() noexcept {
  renaming.store(kIdle, std::memory_order_release);
}

void RemoveTemporaries() noexcept {
  // Renames under way run on another thread, which finishes them in a moment; a second
  // interrupt on another thread finds the process ending already and helps remove.
  for (;;) {
    int expected = kIdle;
    if (renaming.compare_exchange_weak(expected, kEnding, std::memory_order_acquire) ||
        expected == kEnding)
      break;
  }
  for (Slot& s : slots) {
    int expected = kKept;
    if (s.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire))
      RemoveFile(s.folder, s.name);
  }
}

}  // namespace vellumar::system
