// What each system's file gives the parts of the platform layer that are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellumar::system {

// Fresh zero pages for at least n bytes; null when the system has none to give. `mapped` is
// what UnmapPages must be given back.
uint8_t* MapPages(size_t n, size_t& mapped) noexcept;
void UnmapPages(uint8_t* p, size_t mapped) noexcept;

}  // namespace vellumar::system
