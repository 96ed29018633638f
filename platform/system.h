// What each system's file gives the parts of the platform layer that are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vellumar::system {

// Fresh zero pages for at least n bytes; null when the system has none to give. `mapped` is
// what UnmapPages must be given back.
uint8_t* MapPages(size_t n, size_t& mapped) noexcept;
void UnmapPages(uint8_t* p, size_t mapped) noexcept;

// ---- Temporary files to remove when the process is interrupted (temporaries.cpp).

using PathChar = std::filesystem::path::value_type;

// Keeps path for RemoveTemporaries and returns its slot, or -1 when it cannot be kept (every slot
// taken, or a path longer than a slot holds).
int KeepTemporary(const std::filesystem::path& path) noexcept;
// The slot's path is no longer a temporary to remove.
void ForgetTemporary(int slot) noexcept;
// Removes every kept temporary with RemoveFile. Safe in a signal handler and on any thread.
void RemoveTemporaries() noexcept;

// Deletes the file at path, as a signal handler may (each system's file).
void RemoveFile(const PathChar* path) noexcept;

}  // namespace vellumar::system
