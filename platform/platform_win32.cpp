// The operating system as Windows offers it. File names go to the system in UTF-16 and come back
// to messages in UTF-8; every file is opened in binary, so that no byte is changed on its way.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which they build on.
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform.h"
#include "system.h"

namespace vellumar {

namespace {

// ReadFile and WriteFile take a DWORD count; a step well below it keeps each call bounded.
constexpr DWORD kMaxStep = DWORD(1) << 30;

// Closes the handle on every path out, once: a copy would close it a second time, perhaps
// after the value was given to another object.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

// The system's own words for an error code, without the closing full stop and line break, so
// that they read like strerror's.
std::string Reason(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n ? Utf8(text, n) : "system error " + std::to_string(err);
  ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason;
}

TagError WriteError(const std::string& name, DWORD err) {
  return TagError(kErrFileAccess, "Cannot write " + name + ": " + Reason(err));
}

TagError WriteError(const std::string& name, const char* why) {
  return TagError(kErrFileAccess, "Cannot write " + name + ": " + why);
}

bool NotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_INVALID_DRIVE || err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME;
}

// The whole of text written at the handle's position, or at offset when one is given.
void WriteAll(HANDLE h, std::string_view text, const uint64_t* offset, const std::string& name) {
  uint64_t at = offset ? *offset : 0;
  while (!text.empty()) {
    const DWORD step = DWORD(std::min<size_t>(text.size(), kMaxStep));
    OVERLAPPED where{};
    where.Offset = DWORD(at);
    where.OffsetHigh = DWORD(at >> 32);
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), step, &n, offset ? &where : nullptr))
      throw WriteError(name, ::GetLastError());
    if (n == 0) throw WriteError(name, ERROR_WRITE_FAULT);
    text.remove_prefix(n);
    at += n;
  }
}

// The pieces in order at the handle's position. Small ones are gathered first, since each
// WriteFile is a call into the kernel and there is no writev.
void WriteGathered(HANDLE h, std::span<const std::string_view> pieces, const std::string& name) {
  constexpr size_t kGather = size_t(1) << 16;
  std::string batch;
  for (const std::string_view piece : pieces) {
    if (piece.size() >= kGather) {
      if (!batch.empty()) WriteAll(h, batch, nullptr, name);
      batch.clear();
      WriteAll(h, piece, nullptr, name);
      continue;
    }
    batch += piece;
    if (batch.size() >= kGather) {
      WriteAll(h, batch, nullptr, name);
      batch.clear();
    }
  }
  if (!batch.empty()) WriteAll(h, batch, nullptr, name);
}

// The path made absolute by the system itself: the C++ library's absolute() takes a \\?\ prefix
// for a relative path.
std::filesystem::path FullPath(const std::filesystem::path& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) return path;
  full.resize(written);
  return full;
}

// The volume and index that tell one file from every other, as long as it is open.
bool HandleIdentity(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
  Handle f{::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  return f.h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(f.h, &info);
}

}  // namespace

// Committed at once, so that running out shows here and not at a first touch; pages never
// touched still take no physical memory. Large pages need a privilege users do not hold.
uint8_t* system::MapPages(size_t n, size_t& mapped) noexcept {
  void* p = ::VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p != nullptr) mapped = n;
  return static_cast<uint8_t*>(p);
}

void system::UnmapPages(uint8_t* p, size_t) noexcept {
  ::VirtualFree(p, 0, MEM_RELEASE);
}

uint64_t AvailableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  uint64_t available = UINT64_MAX;
  // Every page the core takes is committed, so the commit left bounds it as well as the memory.
  if (::GlobalMemoryStatusEx(&status))
    available = std::min({status.ullAvailPhys, status.ullAvailPageFile, status.ullAvailVirtual});

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                  nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    uint64_t limit = UINT64_MAX;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) limit = job.ProcessMemoryLimit;
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) limit = std::min<uint64_t>(limit, job.JobMemoryLimit);
    if (limit != UINT64_MAX) {
      // What this process has committed so far counts against either limit; other processes
      // of the job are not seen, so a job's limit shared with them is read generously.
      PROCESS_MEMORY_COUNTERS_EX counters{};
      counters.cb = sizeof counters;
      uint64_t used = 0;
      if (::GetProcessMemoryInfo(::GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters))
        used = counters.PrivateUsage;
      available = std::min(available, limit > used ? limit - used : 0);
    }
  }
  return available;
}

unsigned UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  const unsigned n = ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)
                         ? unsigned(std::popcount(uint64_t(process)))
                         : std::thread::hardware_concurrency();
  return std::max(n, 1u);
}

// Left to Windows, whose placement of new threads is for a measurement there to judge.
int CurrentCpu() {
  return -1;
}

void SpreadOut(int, unsigned) noexcept {}

std::string PathText(const std::filesystem::path& path) {
  return Utf8(path.c_str(), path.native().size());
}

FileContents ReadWholeFile(const std::filesystem::path& path, size_t padding) {
  const std::string name = PathText(path);
  auto fail = [&](DWORD err) -> TagError {
    if (NotFound(err)) return TagError(kErrFileNotFound, "File not found: " + name);
    return TagError(kErrFileAccess, "Cannot read " + name + ": " + Reason(err));
  };
  // Others may read the file while it is loaded, but not change it under the reader.
  Handle f{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A folder cannot be opened this way at all; say so rather than "access denied".
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      throw TagError(kErrFileAccess, "Cannot read " + name + ": it is a folder");
    throw fail(err);
  }
  if (::GetFileType(f.h) != FILE_TYPE_DISK)
    throw TagError(kErrFileAccess, "Cannot read " + name + ": not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info)) throw fail(::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    throw TagError(kErrFileAccess, "Cannot read " + name + ": it is a folder");
  const uint64_t size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  if (size > SIZE_MAX - padding) throw fail(ERROR_FILE_TOO_LARGE);
  const size_t want = size_t(size);
  FileContents file{AllocatePages(want + padding, "loading the file"), want, nullptr};
  std::memset(file.Data.get() + want, 0, padding);
  size_t done = 0;
  while (done < want) {
    DWORD n = 0;
    const DWORD step = DWORD(std::min<size_t>(want - done, kMaxStep));
    if (!::ReadFile(f.h, file.Data.get() + done, step, &n, nullptr)) throw fail(::GetLastError());
    if (n == 0)
      throw TagError(kErrFileAccess, "Cannot read " + name + ": the file shrank while being read");
    done += n;
  }
  return file;
}

// Nothing is mapped here: while the file is read, no other program may change it.
class FileWatch {};

FileContents MapWholeFile(const std::filesystem::path& path, size_t padding) {
  return ReadWholeFile(path, padding);
}

void CheckUnchanged(const FileWatch&) {}

bool IdentityOf(const std::filesystem::path& path, FileIdentity& identity) {
  // The C runtime's stat gives every file inode 0, so the file index is asked for instead.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!HandleIdentity(path, info)) return false;
  identity = {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
  return true;
}

bool IdentityOfDescriptor(int fd, FileIdentity& identity) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return false;
  identity = {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
  return true;
}

// A Windows folder has no flag that lets files be made in it but not renamed there.
std::string UnwritableFolderReason(const std::filesystem::path&) {
  return {};
}

// Windows has no names for open descriptors that would reach them other than through them.
int DescriptorNamed(const std::filesystem::path&) {
  return -1;
}

const int kStandardOutput = 1;

void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& name) {
  // Straight to the system's handle: the C runtime's text mode would turn each LF into CR LF.
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) throw WriteError(name, ERROR_INVALID_HANDLE);
  WriteGathered(h, pieces, name);
}

namespace {

// What a safe save holds, apart from the class so that the steps below can share it.
struct SaveState {
  std::string name;                 // as the caller named it
  std::filesystem::path target;     // what the name leads to
  std::filesystem::path temporary;  // empty when the target is written in place
  HANDLE file = INVALID_HANDLE_VALUE;
  bool exists = false;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;  // the target's, for the file that replaces it
  int slot = -1;                             // of the temporary, for an interrupt to remove
  bool committed = false;
};

// The temporary's name: ".NAME.XXXXXXXX.tmp", NAME cut short (never inside a surrogate pair)
// where the whole would pass the 255 characters a file name may have.
std::wstring TemporaryName(const std::wstring& base, uint32_t random) {
  constexpr size_t kAround = 1 + 1 + 8 + 4;  // ".", ".", the hex digits, ".tmp"
  size_t keep = std::min(base.size(), size_t(255) - kAround);
  if (keep > 0 && keep < base.size() && base[keep] >= 0xDC00 && base[keep] <= 0xDFFF) --keep;
  std::wstring hex(8, L'0');
  for (int i = 7; i >= 0; --i, random >>= 4) hex[size_t(i)] = L"0123456789abcdef"[random & 15];
  std::wstring name = L".";
  name.append(base, 0, keep);
  return name + L"." + hex + L".tmp";
}

// Gives the temporary the old file's attributes and closes it, ready for its rename.
void Seal(SaveState& s) {
  if (!s.temporary.empty() && s.exists) {
    // Given to the new file itself: not every ReplaceFileW carries them over.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = s.attributes;
    if (!::SetFileInformationByHandle(s.file, FileBasicInfo, &basic, sizeof basic))
      throw WriteError(s.name, ::GetLastError());
  }
  const HANDLE file = s.file;
  s.file = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(file)) throw WriteError(s.name, ::GetLastError());
}

// ReplaceFileW keeps the old file's security, named streams and creation time as well, and its
// old file under `kept` when one is given; a new target is simply renamed into place.
bool MoveIntoPlace(const SaveState& s, const wchar_t* kept) {
  return s.exists ? ::ReplaceFileW(s.target.c_str(), s.temporary.c_str(), kept,
                                   REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                  : ::MoveFileExW(s.temporary.c_str(), s.target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void Committed(SaveState& s) {
  s.committed = true;
  system::ForgetTemporary(s.slot);
  s.slot = -1;
}

}  // namespace

struct SafeSave::State : SaveState {};

SafeSave::SafeSave(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.name = PathText(path);
  s.target = FullPath(path);
  const DWORD attributes = ::GetFileAttributesW(s.target.c_str());
  s.exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (s.exists) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw WriteError(s.name, "it is a folder");
    if (attributes & FILE_ATTRIBUTE_READONLY) throw WriteError(s.name, "the file is read-only");
    s.attributes = attributes;
    // Replacing needs the right to delete the target; a program that holds it open without
    // sharing that refuses it now, before any work is done, with the system's reason.
    Handle probe{::CreateFileW(s.target.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr)};
    if (probe.h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_INVALID_PARAMETER && err != ERROR_INVALID_FUNCTION)
        throw WriteError(s.name, err);
    }
    // A device (NUL, a port) takes the text itself: it cannot be replaced by a file.
    if (probe.h == INVALID_HANDLE_VALUE || ::GetFileType(probe.h) != FILE_TYPE_DISK) {
      s.file = ::CreateFileW(s.target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (s.file == INVALID_HANDLE_VALUE) throw WriteError(s.name, ::GetLastError());
      return;
    }
  }

  const std::wstring base = s.target.filename().native();
  const std::filesystem::path folder = s.target.parent_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 16 && s.file == INVALID_HANDLE_VALUE; ++attempt) {
    s.temporary = folder / TemporaryName(base, rd());
    // Kept before it exists, so that no interrupt falls between its creation and its keeping;
    // shared for deleting, so that an interrupt can remove it while it is still open.
    s.slot = system::KeepTemporary(system::kNoFolder, s.temporary.native());
    s.file = ::CreateFileW(s.temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s.file != INVALID_HANDLE_VALUE) break;
    const DWORD err = ::GetLastError();
    system::ForgetTemporary(s.slot);
    s.slot = -1;
    if (err != ERROR_FILE_EXISTS)
      throw TagError(kErrFileAccess,
                     "Cannot create a file in " + PathText(folder) + ": " + Reason(err));
  }
  if (s.file == INVALID_HANDLE_VALUE) throw WriteError(s.name, ERROR_FILE_EXISTS);
}

SafeSave::~SafeSave() {
  State& s = *state_;
  if (s.file != INVALID_HANDLE_VALUE) ::CloseHandle(s.file);
  if (!s.committed && !s.temporary.empty()) ::DeleteFileW(s.temporary.c_str());
  system::ForgetTemporary(s.slot);
}

bool SafeSave::InPlace() const {
  return state_->temporary.empty();
}

uint64_t SafeSave::FreeSpace() const {
  ULARGE_INTEGER free{};
  const std::filesystem::path folder = state_->temporary.parent_path();
  return ::GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr) ? free.QuadPart
                                                                        : UINT64_MAX;
}

const std::string& SafeSave::Name() const {
  return state_->name;
}

void SafeSave::Write(std::span<const std::string_view> pieces) {
  WriteGathered(state_->file, pieces, state_->name);
}

void SafeSave::WriteAt(uint64_t offset, std::span<const std::string_view> pieces) {
  for (const std::string_view text : pieces) {
    WriteAll(state_->file, text, &offset, state_->name);
    offset += text.size();
  }
}

// Left to the file system as it grows: whether setting the allocation first pays on NTFS is for
// a measurement on Windows to show.
void SafeSave::Reserve(uint64_t) {}

void SafeSave::Commit() {
  State& s = *state_;
  Seal(s);
  if (!s.temporary.empty() && !MoveIntoPlace(s, nullptr))
    throw WriteError(s.name, ::GetLastError());
  Committed(s);
}

void SafeSave::CommitWith(SafeSave& companion) {
  State& s = *state_;
  State& c = *companion.state_;
  if (s.temporary.empty() || c.temporary.empty()) {
    // Written in place, either has nothing to take back.
    companion.Commit();
    Commit();
    return;
  }
  Seal(c);
  Seal(s);
  // The console's handler runs on a thread of its own, which waits meanwhile.
  system::BeginRenames();
  struct Ending {
    ~Ending() { system::EndRenames(); }
  } ending;
  std::filesystem::path kept;
  if (c.exists)
    kept = c.target.parent_path() /
           TemporaryName(c.target.filename().native(), std::random_device()());
  const wchar_t* keep = kept.empty() ? nullptr : kept.c_str();
  auto put_back = [&] {
    if (keep)
      ::MoveFileExW(keep, c.target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    else
      ::DeleteFileW(c.target.c_str());
  };
  if (!MoveIntoPlace(c, keep)) {
    const DWORD err = ::GetLastError();
    // The old file went to `kept`, and the new one did not take its name.
    if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) put_back();
    throw WriteError(c.name, err);
  }
  if (!MoveIntoPlace(s, nullptr)) {
    const DWORD err = ::GetLastError();
    put_back();
    throw WriteError(s.name, err);
  }
  if (keep) ::DeleteFileW(keep);
  Committed(c);
  Committed(s);
}

void system::RemoveFile(int, const PathChar* path) noexcept {
  ::DeleteFileW(path);
}

namespace {

// Runs on a thread of its own that the console starts. The temporaries are removed (an open one
// once its handle closes, as the process ends), and the default handler then ends the process.
BOOL WINAPI OnConsoleEnding(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
    system::RemoveTemporaries();
  return FALSE;
}

}  // namespace

void CleanUpOnSignals() {
  ::SetConsoleCtrlHandler(OnConsoleEnding, TRUE);
}

std::vector<std::filesystem::path> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::filesystem::path>(argv, argv + argc);
  std::vector<std::filesystem::path> args(wide, wide + n);
  ::LocalFree(wide);
  return args;
}

void UseBinaryStandardStreams() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

void WriteStandardError(const std::string& text) {
  std::fflush(stderr);
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, n = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = Wide(text);
    ::WriteConsoleW(h, wide.data(), DWORD(wide.size()), &n, nullptr);
  } else {
    ::WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr);
  }
}

void HoldOwnConsole(const std::string& prompt) {
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) != 1) return;
  WriteStandardError(prompt);
  Handle in{::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
  if (in.h == INVALID_HANDLE_VALUE) return;
  ::FlushConsoleInputBuffer(in.h);
  for (;;) {
    INPUT_RECORD record{};
    DWORD n = 0;
    if (!::ReadConsoleInputW(in.h, &record, 1, &n) || n == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

}  // namespace vellumar
