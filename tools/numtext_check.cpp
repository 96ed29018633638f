// Compares WriteFloatText with WriteFloatTextReference for every finite single (the 2^32 bit
// patterns whose exponent field is below 255), and WriteUInt with std::to_chars for every 32-bit
// integer, and our own float text (compat.h) with the library's std::to_chars in both its forms,
// on all cores. Exits 0 only when every text is the same and no call wrote past the
// space its callers reserve.
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compat.h"
#include "numtext.h"

namespace {

using vellumar::kMaxFloatText;
using vellumar::kMaxUIntText;

constexpr uint64_t kPatterns = uint64_t(1) << 32;
// Exponent field 255 takes 2^23 mantissas under each sign.
constexpr uint64_t kFinite = kPatterns - (uint64_t(2) << 23);
// Divides kPatterns evenly into 4096 chunks, so no chunk runs past the last pattern and a finished
// one counts as kChunk integers.
constexpr uint64_t kChunk = uint64_t(1) << 20;
constexpr size_t kMismatchesShown = 10;
// DEL occurs in no number text, so a character written over it shows.
constexpr char kGuard = '\x7f';
constexpr size_t kGuardBytes = 3;

// What the workers and main share. The counters are atomic, so main can print them while the
// workers run.
struct Shared {
  std::atomic<uint64_t> next_chunk{0};
  std::atomic<uint64_t> floats{0};
  std::atomic<uint64_t> integers{0};
  std::atomic<uint64_t> mismatches{0};
  std::mutex mutex;
  std::vector<std::string> shown;  // guarded by mutex
  std::condition_variable done_signal;
  int running = 0;  // guarded by mutex
};

// Text written into a buffer of kSize bytes followed by guard bytes, and whether a guard byte was
// touched.
struct Written {
  std::string_view text;
  bool overrun;
};

// The compiler cannot deduce kSize from the sum in the array's bound, so callers name it. The view
// returned points into buf and is cut to kSize, which keeps guard bytes out of a reported text.
template <size_t kSize, typename Write>
Written WriteGuarded(char (&buf)[kSize + kGuardBytes], Write write) {
  std::memset(buf, kGuard, sizeof buf);
  const char* end = write(buf);
  const bool overrun =
      std::any_of(buf + kSize, buf + sizeof buf, [](char c) { return c != kGuard; });
  return {std::string_view(buf, std::min(size_t(end - buf), kSize)), overrun};
}

bool Differs(const Written& fast, std::string_view reference) {
  return fast.overrun || fast.text != reference;
}

// Counts a mismatch before looking at the limit, so the total stays exact when only the first ten
// are kept as text. The line is built as a string of its own because the views point into the
// caller's local buffers.
void Report(Shared& shared, const char* what, const Written& fast, std::string_view reference) {
  shared.mismatches.fetch_add(1);
  std::lock_guard lock(shared.mutex);
  if (shared.shown.size() >= kMismatchesShown) return;
  shared.shown.push_back(std::string(what) + ": \"" + std::string(fast.text) + "\", reference \"" +
                         std::string(reference) + "\"" +
                         (fast.overrun ? " (wrote past the reserved space)" : ""));
}

// Our own float text, shortest and general with the OBJ's precision, against the library's.
void CheckOwnText(Shared& shared, float v, uint32_t bits) {
  char own[48], library[48], what[48];
  const char* own_end = vellumar::OwnFloatToChars(own, own + sizeof own, v).ptr;
  const char* library_end = std::to_chars(library, library + sizeof library, v).ptr;
  if (std::string_view(own, own_end) != std::string_view(library, library_end)) {
    std::snprintf(what, sizeof what, "own shortest text of 0x%08x", bits);
    // False because these functions are given the end of their buffer and no guard bytes follow
    // it.
    Report(shared, what, {std::string_view(own, own_end), false},
           std::string_view(library, library_end));
  }
  // Seven significant digits can differ from the shortest text: for the float nearest 1/3 the
  // library gives 0.3333333 here and 0.33333334 above.
  own_end = vellumar::OwnFloatToCharsGeneral(own, own + sizeof own, v, 7).ptr;
  library_end =
      std::to_chars(library, library + sizeof library, v, std::chars_format::general, 7).ptr;
  if (std::string_view(own, own_end) != std::string_view(library, library_end)) {
    std::snprintf(what, sizeof what, "own general text of 0x%08x", bits);
    Report(shared, what, {std::string_view(own, own_end), false},
           std::string_view(library, library_end));
  }
}

void Check(Shared& shared) {
  for (;;) {
    // Hands every worker a different start: 0, 1048576, 2097152 and so on. Each worker's last
    // claim lies at or beyond kPatterns and ends its loop; the 64-bit counter has room for these
    // extra steps.
    const uint64_t begin = shared.next_chunk.fetch_add(kChunk);
    if (begin >= kPatterns) break;
    uint64_t floats = 0;
    // p has 64 bits because the last chunk ends at 2^32, a bound that a 32-bit counter would wrap
    // before reaching.
    for (uint64_t p = begin; p < begin + kChunk; ++p) {
      const uint32_t bits = uint32_t(p);
      char what[32];

      char uint_buf[kMaxUIntText + kGuardBytes];
      char uint_reference[kMaxUIntText];
      const Written uint_fast = WriteGuarded<kMaxUIntText>(
          uint_buf, [&](char* out) { return vellumar::WriteUInt(out, bits); });
      const char* uint_end = std::to_chars(uint_reference, uint_reference + kMaxUIntText, bits).ptr;
      if (Differs(uint_fast, std::string_view(uint_reference, uint_end))) {
        std::snprintf(what, sizeof what, "integer %u", bits);
        Report(shared, what, uint_fast, std::string_view(uint_reference, uint_end));
      }

      // Infinities and NaNs: 0x7f800000 gives 255 here, while the largest finite float,
      // 0x7f7fffff, gives 254. The integer check stands above this line because it covers these
      // patterns too.
      if ((bits >> 23 & 0xFF) == 0xFF) continue;
      ++floats;
      const float v = std::bit_cast<float>(bits);
      char float_buf[kMaxFloatText + kGuardBytes];
      char float_reference[kMaxFloatText];
      const Written float_fast = WriteGuarded<kMaxFloatText>(
          float_buf, [&](char* out) { return vellumar::WriteFloatText(out, v); });
      const char* float_end = vellumar::WriteFloatTextReference(float_reference, v);
      if (Differs(float_fast, std::string_view(float_reference, float_end))) {
        std::snprintf(what, sizeof what, "float 0x%08x", bits);
        Report(shared, what, float_fast, std::string_view(float_reference, float_end));
      }
      CheckOwnText(shared, v, bits);
    }
    // Adding once per chunk spares the threads from contending for the atomics at every pattern.
    shared.floats.fetch_add(floats);
    shared.integers.fetch_add(kChunk);
  }
  std::lock_guard lock(shared.mutex);
  // Changed under the mutex, so that main cannot find it above 0, miss the signal and then sleep
  // on.
  --shared.running;
  shared.done_signal.notify_all();
}

unsigned long long Count(const std::atomic<uint64_t>& n) {
  return n.load();
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("checking %llu floats and %llu integers on %u threads\n",
              static_cast<unsigned long long>(kFinite), static_cast<unsigned long long>(kPatterns),
              threads);
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  Shared shared;
  // Set before the first thread starts, or an early finisher could bring it to 0 while others are
  // still to come.
  shared.running = int(threads);
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&shared] { Check(shared); });
  {
    std::unique_lock lock(shared.mutex);
    // False after five seconds with workers still running, which prints a progress line; true once
    // the last has finished. The wait releases the mutex, so workers can report meanwhile.
    while (!shared.done_signal.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return shared.running == 0; })) {
      std::printf("%5.1f%%  %llu floats, %llu mismatches, %.0f s\n",
                  100.0 * double(shared.floats.load()) / double(kFinite), Count(shared.floats),
                  Count(shared.mismatches), seconds());
      std::fflush(stdout);
    }
  }
  // Destroying a jthread joins it, so from here on shown can be read without the mutex.
  workers.clear();

  for (const std::string& line : shared.shown) std::printf("mismatch %s\n", line.c_str());
  std::printf("%llu floats and %llu integers checked, %llu mismatches, %.1f s\n",
              Count(shared.floats), Count(shared.integers), Count(shared.mismatches), seconds());
  // Both totals must be reached, 4278190080 floats and 4294967296 integers, so a run that left
  // patterns out fails even without a mismatch.
  const bool complete = shared.floats.load() == kFinite && shared.integers.load() == kPatterns;
  return shared.mismatches.load() == 0 && complete ? 0 : 1;
}
