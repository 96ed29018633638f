// The temporary files an interrupt must remove. A signal handler may neither allocate nor take a
// lock, so the paths sit in fixed slots, each taken and freed through one atomic state.
#include <array>
#include <atomic>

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
  PathChar path[kPathRoom];
};

std::array<Slot, kSlots> slots;

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free atomics");

}  // namespace

int KeepTemporary(const std::filesystem::path& path) noexcept {
  const auto& text = path.native();
  if (text.size() >= kPathRoom) return -1;
  for (size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    text.copy(slots[i].path, text.size());
    slots[i].path[text.size()] = 0;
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

void RemoveTemporaries() noexcept {
  for (Slot& s : slots) {
    int expected = kKept;
    if (s.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire))
      RemoveFile(s.path);
  }
}

}  // namespace vellumar::system
