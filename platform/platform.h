// Everything the core and the programs ask of the operating system; nothing else of the core
// includes a system header. pages.cpp and temporaries.cpp are the same everywhere. Windows fills
// the rest in platform_win32.cpp. A POSIX system takes platform_posix.cpp and adds a file of its
// own for what POSIX leaves open (MapPages, UnmapPages, MapFile and its guards, HandleBusErrors,
// CopyExtendedAttributes, UnreplaceableReason and FolderFlagsReason of system.h, AvailableMemory,
// UsableCpus, DescriptorNamed): Linux's is platform_linux.cpp, the web build's
// platform_emscripten.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tagerror.h"

namespace vellumar {

// ---- Memory for buffers that may be large.

// Big blocks come straight from the system, aligned and backed by huge pages where it offers
// them, because first touches of fresh 4 KB pages cost several times more than filling them;
// pages never touched cost nothing. Small ones come from new[], where the allocator (and a
// sanitizer's red zones) can watch them.
struct PageRelease {
  size_t mapped = 0;  // 0: the block came from new[]
  void operator()(uint8_t* p) const noexcept;
};
using PageBuffer = std::unique_ptr<uint8_t[], PageRelease>;

// n bytes, uninitialised; fails with kErrOutOfMemory, `what` naming the use in the message.
PageBuffer AllocatePages(size_t n, const char* what);

// The memory the process can still take: what the system has available and, under a limit set
// on the process (an address-space limit, a job's memory limit), what is left of that.
uint64_t AvailableMemory();

// The number of CPUs the process may run on, at least 1.
unsigned UsableCpus();

// The CPU the calling thread runs on now, or -1 where the system does not tell.
int CurrentCpu();

// Moves the calling thread, a helper that a thread on `creator_cpu` has just started, to the
// `index`-th (from 0) of the other CPUs the process may run on, then leaves it free to move as
// the system likes. A new thread may otherwise start beside its busy creator and stay there
// until the system's balancing moves it, some milliseconds later, when a conversion on two
// cores takes a few tens. Does nothing where the system has no such calls.
void SpreadOut(int creator_cpu, unsigned index) noexcept;

// ---- Files.

// A path as messages show it: UTF-8 where the system names files in UTF-16, the path's own bytes
// where it names them in bytes.
std::string PathText(const std::filesystem::path& path);

// The file behind a mapping (MapWholeFile), kept open to tell whether it changed.
class FileWatch;

// A whole file, followed in Data by `padding` zero bytes.
struct FileContents {
  PageBuffer Data;
  size_t Size = 0;
  // Set when Data is the file's own pages, mapped: a change made to the file afterwards shows
  // through, so whoever uses the bytes asks CheckUnchanged before trusting what they made of
  // them. It may outlive Data, to tell afterwards whether a failure came of a change: the
  // mapping's guard against a cut file goes with the mapping, and the watch only keeps the file.
  std::shared_ptr<const FileWatch> Watch;
};

// Reads the regular file at path in binary. Fails with kErrFileNotFound, kErrFileAccess (a
// folder, a FIFO or device, no permission, a read error, a file that shrank) or kErrOutOfMemory.
FileContents ReadWholeFile(const std::filesystem::path& path, size_t padding);

// The same bytes without the read, for a process that is done with them soon: the file's pages
// are mapped and so shared with the system's cache, which spares the copy and the clearing of
// fresh memory, most of what a read of a large file costs. A page that the file no longer holds
// (it was cut short meanwhile) reads as zeros, never as a fault. Where the system maps no files
// this way, or will not map this one, the file is read as ReadWholeFile reads it, and Watch
// stays empty. Fails as ReadWholeFile does.
FileContents MapWholeFile(const std::filesystem::path& path, size_t padding);

// Throws kErrFileAccess "Cannot read NAME: the file shrank while being read" when the file is
// now shorter than when it was mapped, "...: the file changed while being read" when its size or
// times are otherwise not those it was mapped with, and the system's reason for a failed read
// when a page of it could not be had all the same (a disk or network fault).
void CheckUnchanged(const FileWatch& watch);

// What tells one existing file from every other: its device (volume) and its number on it.
struct FileIdentity {
  uint64_t volume = 0, file = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file path names, links followed; false when there is none (a missing
// file, a path that cannot be reached).
bool IdentityOf(const std::filesystem::path& path, FileIdentity& identity);

// The identity of the file open on descriptor fd; false when the system gives none.
bool IdentityOfDescriptor(int fd, FileIdentity& identity);

// Why no file could be put in place by a rename at the target's name (links followed as SafeSave
// follows them), although files can be made there: its folder is append-only or immutable. Empty
// when nothing of the kind stands in the way, or when the folder cannot be reached, which
// SafeSave reports itself.
std::string UnwritableFolderReason(const std::filesystem::path& target);

// The open descriptor that path stands for, as /dev/stdout, /dev/fd/N and /proc/self/fd/N
// stand for one, links followed; -1 for any other path. Opening such a name would reach what
// the descriptor leads to by the link's text, which for a pipe names no file at all.
int DescriptorNamed(const std::filesystem::path& path);

// The standard output of the process, as WritePieces takes it.
extern const int kStandardOutput;

// Writes the pieces in order to the open descriptor fd, many to a call, in binary. Fails with
// kErrFileAccess naming `name` and the system's reason.
void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& name);

// Creates or replaces a file whole or not at all: the text goes to a temporary file beside the
// target, created exclusively, which Commit renames over the target. Destroyed without a commit,
// it removes the temporary and leaves the target as it was; so does an interrupt (see
// CleanUpOnSignals). The temporary is made, renamed and removed through an open handle on its
// folder, so any target the system can name can be saved, however long the temporary's path.
//  - A link is followed as a shell's ">" follows it: the file it points at is replaced or, when
//    missing, created, and the link stays a link. A loop of links is refused.
//  - An existing target keeps its permissions, its POSIX ACL and extended attributes and, where
//    the process may give them, its owner and group; one that forbids writing is refused, also
//    for root, since the rename would not ask. Other hard links to it keep the old text: the
//    replaced file is a new file.
//  - A target that the final rename could not replace (one of another user in a folder where
//    only owners may remove files, an append-only or immutable file, a mount point) is refused
//    here, before a byte is written, with the reason.
//  - A new target gets the permissions a plain create gives it, the process's umask applied.
//  - A device or FIFO cannot be replaced, so it takes the text itself (InPlace).
// Every failure is kErrFileAccess naming the path (or, when no file can be created beside it, its
// folder) and the system's reason.
class SafeSave {
 public:
  explicit SafeSave(const std::filesystem::path& path);
  ~SafeSave();
  SafeSave(const SafeSave&) = delete;
  SafeSave& operator=(const SafeSave&) = delete;

  // The text goes straight to the target, in order only: WriteAt is not available.
  bool InPlace() const;
  // Bytes that the target's file system has free for this process (root counting the blocks kept
  // for it), or UINT64_MAX when unknown.
  uint64_t FreeSpace() const;

  // Appends the pieces in order.
  void Write(std::span<const std::string_view> pieces);
  // Writes the pieces one after another from offset of the temporary file; one thread at a time.
  void WriteAt(uint64_t offset, std::span<const std::string_view> pieces);
  // Sets aside room for the first `size` bytes of the temporary file where its file system can:
  // a file written into room found in one go costs the system far less than one whose every
  // block is found as it is written. Only a hint, which nothing fails for; the size of the file
  // is still what is written.
  void Reserve(uint64_t size);
  // Puts the written file in place of the target.
  void Commit();
  // Puts companion and then this file in place as one, for a file that names another (an OBJ
  // and its material library): afterwards both targets hold the new files or, after any
  // failure, both hold what they held before. The companion's old file is kept under a
  // temporary name until this file is in place, and put back when this file's rename fails; an
  // interrupt meanwhile waits until both are in place. A companion written in place is already
  // where it goes.
  void CommitWith(SafeSave& companion);

  // The path as the caller named it, for messages.
  const std::string& Name() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every signal that ends a process by default and is sent to it from outside (an interrupt, a
// hang-up, a termination request, a timer, a CPU limit, a closed pipe, the user signals, and
// those that tell of a fault, such as SIGSEGV or SIGABRT, when sent with kill; on Windows:
// Ctrl+C, Ctrl+Break, closing the console) first removes the temporary files of every SafeSave
// not yet committed, then ends the process as the signal would have ended it. So does any bus
// error that no mapped file's guard holds. A genuine fault of the process itself ends it at once,
// as it would have without this, and may leave its temporaries. A file-size limit makes a write
// fail with the system's reason instead of ending the process. Signals that were ignored when
// the program started stay ignored. Call once, early in main.
void CleanUpOnSignals();

// ---- The surroundings of a command-line program.

// The arguments, argv[0] included, as paths that keep every character given: on Windows they
// come from the UTF-16 command line, since argv holds them in a code page that may lack some.
std::vector<std::filesystem::path> ProgramArguments(int argc, char** argv);

// Makes standard output and error take bytes unchanged, with no LF turned into CR LF.
void UseBinaryStandardStreams();

// Writes UTF-8 text to standard error. A Windows console is given it in its own characters,
// whatever its code page; a file or pipe gets the bytes.
void WriteStandardError(const std::string& text);

// A program started on its own in a new console window (from Explorer, say) loses its messages
// when the window closes at its exit: there this shows the prompt and waits for a key. Started
// from a prompt, or on a system without such windows, it returns at once.
void HoldOwnConsole(const std::string& prompt);

}  // namespace vellumar
