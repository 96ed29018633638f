// What each system's file gives the parts of the platform layer that are the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vellumar::system {

// Pages for at least n bytes, which the caller fills: fresh zero pages, or on the web plain heap
// memory as it was left; null when the system has none to give. `mapped` is what UnmapPages
// must be given back.
uint8_t* MapPages(size_t n, size_t& mapped) noexcept;
void UnmapPages(uint8_t* p, size_t mapped) noexcept;

// The first `size` bytes of the open file fd mapped read-only, followed by at least `padding`
// zero bytes, or null where the system maps no files or would not map this one. UnmapPages
// takes it back with `mapped`. The mapping is guarded: a fault on a page the file was cut from
// puts zeros in its place and marks the guard, which MappingCut tells, instead of ending the
// process. The guard covers the mapping until UnmapPages takes the mapping back; its mark stays
// for whoever watches the file until ReleaseGuard(guard), before or after the unmapping.
uint8_t* MapFile(int fd, size_t size, size_t padding, size_t& mapped, int& guard) noexcept;
bool MappingCut(int guard) noexcept;
void ReleaseGuard(int guard) noexcept;

// Sets the bus-error handler that MapFile's guards need, once; false where it cannot be set.
// Every bus error that no guard holds ends the process by SIGBUS after RemoveTemporaries.
bool HandleBusErrors() noexcept;

// ---- Temporary files to remove when the process is interrupted (temporaries.cpp).

using PathChar = std::filesystem::path::value_type;

// A file is named by an open folder and a name in it, so that a path too long to pass whole can
// still be removed; a system without folder handles passes kNoFolder and the whole path.
constexpr int kNoFolder = -1;

// Keeps the file for RemoveTemporaries and returns its slot, or -1 when it cannot be kept (every
// slot taken, or a name longer than a slot holds).
int KeepTemporary(int folder, std::basic_string_view<PathChar> name) noexcept;
// The slot's file is no longer a temporary to remove.
void ForgetTemporary(int slot) noexcept;
// Removes every kept temporary with RemoveFile, once no renames are under way (see
// BeginRenames); from then on no new renames start. Safe in a signal handler and on any thread.
void RemoveTemporaries() noexcept;

// Renames that must not be cut off halfway, such as a pair of files put in place as one: an
// interrupt met meanwhile waits in RemoveTemporaries until EndRenames. The caller keeps the
// interrupt off its own thread for that time, or the handler would wait for itself. Once an
// interrupt is ending the process, BeginRenames never returns.
void BeginRenames() noexcept;
void EndRenames() noexcept;

// Deletes the file, as a signal handler may (each system's file).
void RemoveFile(int folder, const PathChar* name) noexcept;

// ---- What platform_posix.cpp leaves to the system's own file.

// Sets aside disk room for the first `size` bytes of the open file fd, its size unchanged, where
// the file system can do so without writing (SafeSave::Reserve); nothing where it cannot.
void ReserveSpace(int fd, uint64_t size) noexcept;

// Gives the open file `to` the extended attributes of the file `name` in `folder`, its POSIX ACL
// among them, and no others: those `to` was given of its own as it was made (an ACL inherited
// from the folder's default) are removed. As far as the process may set and remove them; the
// system's security label stays. Returns 0, or the error that kept one from being copied or
// removed; a file system without them gives 0.
int CopyExtendedAttributes(int folder, const char* name, int to);

// Why the file `name` in `folder` cannot be replaced by a rename, though the process may write
// it (it is append-only, immutable or a mount point), or null when nothing of the kind stands in
// the way.
const char* UnreplaceableReason(int folder, const char* name) noexcept;

// Why no file in the open folder can be renamed into place (it is append-only or immutable), or
// null.
const char* FolderFlagsReason(int folder) noexcept;

}  // namespace vellumar::system
