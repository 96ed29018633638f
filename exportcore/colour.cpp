// The colour every format gives a material name.
#include <algorithm>

#include "records.h"

namespace vellumar {

std::array<int, 3> MaterialColour(std::string_view name) {
  uint64_t h = 14695981039346656037u;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211u;
  // FNV-1a leaves names that differ only in their last byte with close hashes; this finaliser
  // (splitmix64's) spreads every bit over all of them.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
  h ^= h >> 31;
  const int hue = int((h >> 40) % 6000);         // on a wheel of 6000 steps, red at 0
  const int value = 550 + int((h >> 20) % 401);  // 0.55 to 0.95: never black, never glaring
  const int saturation = 450 + int((h & 0xFFFFF) % 451);  // 0.45 to 0.9: never grey
  const int chroma = value * saturation / 1000;
  // Red, green and blue of the hue, value and saturation, as the usual HSV formula gives them.
  std::array<int, 3> rgb{};
  int* channel = rgb.data();
  for (int offset : {5000, 3000, 1000}) {
    const int k = (offset + hue) % 6000;
    const int below = std::clamp(std::min(k, 4000 - k), 0, 1000);
    *channel++ = value - chroma * below / 1000;
  }
  return rgb;
}

}  // namespace vellumar
