// Page buffers: small ones from new[], where the allocator (and a sanitizer's red zones) can watch
// them, large ones straight from the system's pages.
#include <new>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

constexpr size_t kPagesFrom = size_t(1) << 20;

}  // namespace

void PageRelease::operator()(uint8_t* p) const noexcept {
  if (mapped)
    system::UnmapPages(p, mapped);
  else
    delete[] p;
}

PageBuffer AllocatePages(size_t n, const char* what) {
  auto fail = [&] {
    return TagError(kErrOutOfMemory, std::string("Out of memory: ") + what + " needs " +
                                         MegabytesText(n) + ", which could not be allocated");
  };
  if (n < kPagesFrom) {
    try {
      return PageBuffer(new uint8_t[n], PageRelease{0});
    } catch (const std::bad_alloc&) {
      throw fail();
    }
  }
  size_t mapped = 0;
  uint8_t* p = system::MapPages(n, mapped);
  if (p == nullptr) throw fail();
  return PageBuffer(p, PageRelease{mapped});
}

}  // namespace vellumar
