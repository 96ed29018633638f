// The safe save, the descriptors written to and the CPUs the process may use, as each system
// has them, seen through the OBJ's writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "objexport.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

using tagbuilder::Build;
using tagbuilder::Mat;
using tagbuilder::Row;
using tagbuilder::Tag;
using testsupport::Contents;
using testsupport::WriteBytes;
using Bytes = std::vector<uint8_t>;

LoadedBsp Load(const Bytes& bytes) {
  return LoadBsp(TagBytes(bytes));
}

class WriteObjFileTest : public testing::Test {
 protected:
  void SetUp() override { text_.emplace(BuildObjText(Load(Build(tagbuilder::Triangle())), {})); }

  std::vector<std::string> Listing() const { return testsupport::Listing(dir_.Path()); }
  // The error of writing text to path, whose message must name `named` (by default the path).
  static int ErrorOf(const std::string& path, const ObjText& text, std::string named = "") {
    if (named.empty()) named = path;
    try {
      WriteObjFile(path, text);
    } catch (const TagError& e) {
      EXPECT_NE(e.Description().find(named), std::string::npos) << e.Description();
      return e.Number();
    }
    return 0;
  }

  const testsupport::TempDir dir_{"vellumar-objexport-test"};
  std::optional<ObjText> text_;
};

#ifdef _WIN32

// Attributes are what Windows keeps of a file beside its contents; a replaced file keeps them.
TEST_F(WriteObjFileTest, WritesANewFileOrWhollyReplacesAnOldOne) {
  const auto target = dir_ / "mesh.obj";
  WriteObjFile(target.string(), *text_);
  EXPECT_EQ(Contents(target), text_->ToString());
  EXPECT_EQ(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  WriteBytes(target, std::string(10000, 'x'));
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
  WriteObjFile(target.string(), *text_);
  EXPECT_EQ(Contents(target), text_->ToString());
  EXPECT_NE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(Listing(), std::vector<std::string>{"mesh.obj"});
}

TEST_F(WriteObjFileTest, AFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  const auto locked = dir_ / "locked.obj";
  WriteBytes(locked, "old");
  ASSERT_TRUE(::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  std::filesystem::create_directory(dir_ / "folder.obj");
  // Held open by a program that lets others read it but not delete or replace it.
  const auto held = dir_ / "held.obj";
  WriteBytes(held, "old");
  const HANDLE holder = ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  EXPECT_EQ(ErrorOf(locked.string(), *text_), kErrFileAccess);
  EXPECT_EQ(ErrorOf((dir_ / "folder.obj").string(), *text_), kErrFileAccess);
  EXPECT_EQ(ErrorOf((dir_ / "missing" / "mesh.obj").string(), *text_,
                    "Cannot create a file in " + (dir_ / "missing").string() + ": "),
            kErrFileAccess);
  EXPECT_EQ(ErrorOf(held.string(), *text_), kErrFileAccess);
  ::CloseHandle(holder);
  EXPECT_EQ(Contents(locked), "old");
  EXPECT_EQ(Contents(held), "old");
  ::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);

  EXPECT_EQ(Listing(), (std::vector<std::string>{"folder.obj", "held.obj", "locked.obj"}));
}

// A viewer that opens the OBJ while the two files are written keeps the OBJ from being replaced;
// the library, replaced first, is put back, so that the two stay a pair.
TEST_F(WriteObjFileTest, TheLibraryIsPutBackWhenTheObjCannotBeReplaced) {
  const auto obj = dir_ / "mesh.obj", mtl = dir_ / "mesh.mtl";
  WriteBytes(obj, "old obj");
  WriteBytes(mtl, "old mtl");
  {
    SafeSave obj_file(obj), mtl_file(mtl);
    const std::string_view obj_text = "new obj", mtl_text = "new mtl";
    obj_file.Write({&obj_text, 1});
    mtl_file.Write({&mtl_text, 1});
    const HANDLE holder = ::CreateFileW(obj.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    try {
      obj_file.CommitWith(mtl_file);
      ADD_FAILURE() << "committed";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Description().rfind("Cannot write " + obj.string() + ": ", 0), 0u)
          << e.Description();
    }
    ::CloseHandle(holder);
  }
  EXPECT_EQ(Contents(obj), "old obj");
  EXPECT_EQ(Contents(mtl), "old mtl");
  std::vector<std::string> left = Listing();
  // Wine's ReplaceFileW leaves a file of its own ("rfXXXX.tmp") when it fails; Windows does not.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    std::erase_if(left,
                  [](const std::string& n) { return n.starts_with("rf") && n.ends_with(".tmp"); });
  EXPECT_EQ(left, (std::vector<std::string>{"mesh.mtl", "mesh.obj"}));
}

#else

TEST_F(WriteObjFileTest, WritesANewFileOrWhollyReplacesAnOldOne) {
  const auto target = dir_ / "mesh.obj";
  WriteObjFile(target.string(), *text_);
  EXPECT_EQ(Contents(target), text_->ToString());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0666 & ~mask));

  WriteBytes(target, std::string(10000, 'x'));
  ::chmod(target.c_str(), 0640);
  WriteObjFile(target.string(), *text_);
  EXPECT_EQ(Contents(target), text_->ToString());
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(Listing(), std::vector<std::string>{"mesh.obj"});
}

TEST_F(WriteObjFileTest, ALinkIsFollowedAsAShellFollowsItAndStaysALink) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "real");
  WriteBytes(dir_ / "real" / "mesh.obj", "old");
  fs::create_symlink("real/mesh.obj", dir_ / "link.obj");
  fs::create_symlink("real/new.obj", dir_ / "dangling.obj");
  fs::create_symlink("hop.obj", dir_ / "chain.obj");
  fs::create_symlink(dir_ / "real" / "far.obj", dir_ / "hop.obj");
  struct Case {
    const char* what;
    const char* link;
    fs::path written;
  } cases[] = {
      {"to an existing file", "link.obj", dir_ / "real" / "mesh.obj"},
      {"to a file not made yet", "dangling.obj", dir_ / "real" / "new.obj"},
      {"through a relative and an absolute link", "chain.obj", dir_ / "real" / "far.obj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteObjFile((dir_ / c.link).string(), *text_);
    EXPECT_TRUE(fs::is_symlink(dir_ / c.link));
    EXPECT_EQ(Contents(c.written), text_->ToString());
  }
  // A loop has no file at its end to write.
  fs::create_symlink("loop-b.obj", dir_ / "loop-a.obj");
  fs::create_symlink("loop-a.obj", dir_ / "loop-b.obj");
  EXPECT_EQ(ErrorOf((dir_ / "loop-a.obj").string(), *text_, std::strerror(ELOOP)), kErrFileAccess);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"chain.obj", "dangling.obj", "hop.obj", "link.obj",
                                                 "loop-a.obj", "loop-b.obj", "real"}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop-a.obj") && fs::is_symlink(dir_ / "loop-b.obj"));
}

TEST_F(WriteObjFileTest, EveryNameTheFolderTakesCanBeSaved) {
  // The temporary's name is longer than the target's; it must not be what fails.
  std::vector<std::string> names;
  for (const size_t length : {200, 241, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'm') + ".obj";
    for (int run = 0; run < 3; ++run) {  // a new file, then one replaced
      WriteObjFile((dir_ / name).string(), *text_);
      EXPECT_EQ(Contents(dir_ / name), text_->ToString());
    }
    names.push_back(name);
  }
  // One the folder refuses gives the system's reason.
  EXPECT_EQ(ErrorOf((dir_ / (std::string(252, 'm') + ".obj")).string(), *text_,
                    std::strerror(ENAMETOOLONG)),
            kErrFileAccess);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Listing(), names);
}

TEST_F(WriteObjFileTest, ANewFileTakesTheUmaskAndAReplacedOneKeepsOwnerGroupAndMode) {
  const auto target = dir_ / "mesh.obj";
  for (const auto& [mask, mode] : {std::pair{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}}) {
    SCOPED_TRACE(mask);
    const mode_t was = ::umask(mode_t(mask));
    WriteObjFile(target.string(), *text_);
    EXPECT_EQ(::umask(was), mode_t(mask));
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(mode));
    std::filesystem::remove(target);
  }

  // Another hard link to the old file keeps the old text: the new text is a new file.
  WriteBytes(target, "old");
  std::filesystem::create_hard_link(target, dir_ / "other.obj");
  WriteObjFile(target.string(), *text_);
  EXPECT_EQ(Contents(dir_ / "other.obj"), "old");
  EXPECT_EQ(Contents(target), text_->ToString());

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const auto theirs = dir_ / "theirs.obj";
  WriteBytes(theirs, "old");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 100), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 02640), 0);
  WriteObjFile(theirs.string(), *text_);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(Contents(theirs), text_->ToString());
}

TEST_F(WriteObjFileTest, AFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  const auto locked = dir_ / "locked.obj";
  WriteBytes(locked, "old");
  ::chmod(locked.c_str(), 0444);
  std::filesystem::create_directory(dir_ / "folder.obj");

  EXPECT_EQ(ErrorOf(locked.string(), *text_), kErrFileAccess);
  EXPECT_EQ(ErrorOf((dir_ / "folder.obj").string(), *text_), kErrFileAccess);
  // No file can be made there: the message names the folder.
  EXPECT_EQ(ErrorOf((dir_ / "missing" / "mesh.obj").string(), *text_,
                    "Cannot create a file in " + (dir_ / "missing").string() + ": "),
            kErrFileAccess);
  EXPECT_EQ(Contents(locked), "old");

  // A write that fails halfway: the file size limit stops it after 64 bytes.
  const auto target = dir_ / "mesh.obj";
  WriteBytes(target, "old");
  ASSERT_GT(text_->Size(), 64u);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int number = ErrorOf(target.string(), *text_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(number, kErrFileAccess);
  EXPECT_EQ(Contents(target), "old");

  EXPECT_EQ(Listing(), (std::vector<std::string>{"folder.obj", "locked.obj", "mesh.obj"}));
}

#endif

// ---- The CPUs the process may run on, and the threads the export runs there. A WebAssembly
// process has one thread and no CPUs to choose.

#if !defined(__EMSCRIPTEN__)
#ifdef _WIN32
unsigned ThreadsOfThisProcess() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  unsigned n = 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (bool more = ::Thread32First(snapshot, &t); more; more = ::Thread32Next(snapshot, &t))
    n += t.th32OwnerProcessID == ::GetCurrentProcessId();
  ::CloseHandle(snapshot);
  return n;
}

// Runs `body` with the process held to its first CPU, then gives it back all it had.
void OnOneCpu(const std::function<void()>& body) {
  DWORD_PTR mask = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &mask, &system));
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), mask & ~(mask - 1)));
  body();
  ::SetProcessAffinityMask(::GetCurrentProcess(), mask);
}
#else
unsigned ThreadsOfThisProcess() {
  return unsigned(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                std::filesystem::directory_iterator()));
}

void OnOneCpu(const std::function<void()>& body) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  body();
  ::sched_setaffinity(0, sizeof all, &all);
}
#endif

// The export runs one thread per CPU the process may use, not one per CPU of the machine: its
// threads are counted while it runs, from its progress callback.
TEST(ProcessLimits, TheExportRunsAThreadPerCpuTheProcessMayUse) {
  if (UsableCpus() < 2) GTEST_SKIP() << "the process may use only one CPU";
  Tag t;
  t.sections = {{{Mat("m", Row(12000))}, {}}};  // text enough for the export to share out
  const LoadedBsp bsp = Load(Build(t));
  // A sanitizer's runtime starts a thread of its own beside the program's first one: with a
  // thread started and joined first, it is running before the count.
  std::thread([] {}).join();
  const auto threads_exporting = [&] {
    const unsigned before = ThreadsOfThisProcess();
    unsigned during = 0;
    BuildObjText(bsp, {}, [&](int32_t) { during = std::max(during, ThreadsOfThisProcess()); });
    return during - before + 1;  // and the calling thread
  };
  EXPECT_EQ(threads_exporting(), std::min(UsableCpus(), 64u));
  OnOneCpu([&] {
    EXPECT_EQ(UsableCpus(), 1u);
    EXPECT_EQ(threads_exporting(), 1u);
  });
}
#endif

TEST(ExportObjToFd, AFailedWriteIsAFileError) {
#ifdef _WIN32
  // A pipe whose reading end is gone, as when the program reading the output has quit.
  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  ::_close(ends[0]);
  const int fd = ends[1];
  const char* what = "a closed pipe";
#else
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const char* what = "/dev/full";
#endif
  ASSERT_GE(fd, 0);
  try {
    Export(Load(Build(tagbuilder::Triangle())), {}, false,
           ExportTarget::Descriptor(fd, "standard output"));
    ADD_FAILURE() << "wrote to " << what;
  } catch (const TagError& e) {
    EXPECT_EQ(e.Number(), kErrFileAccess);
    EXPECT_NE(e.Description().find("standard output"), std::string::npos) << e.Description();
  }
  ::close(fd);
}

// ---- Mapped files and the bus errors of a file cut short.

#ifdef __linux__
using testsupport::Listing;

// `pages` pages of `byte`.
void WritePages(const std::filesystem::path& path, char byte, size_t pages = 16) {
  WriteBytes(path, std::string(pages * size_t(::sysconf(_SC_PAGESIZE)), byte));
}

// Whether the check of a watched file fails as one cut short fails.
bool Shrank(const FileWatch& watch) {
  try {
    CheckUnchanged(watch);
  } catch (const TagError& e) {
    return e.Description().ends_with("the file shrank while being read");
  }
  return false;
}

// A tag's watch is kept past its bytes, to tell afterwards whether a failure came of a change
// (LoadBspFile does so). Its guard must not outlive the bytes: a file cut short that is mapped
// where they were next is that file's fault, not theirs.
TEST(MapWholeFile, TheGuardGoesWithTheMappingAndTheWatchStaysWithTheFile) {
  const testsupport::TempDir dir("vellumar-platform-test");
  WritePages(dir / "first", 'a');
  WritePages(dir / "second", 'b');
  FileContents first = MapWholeFile(dir / "first", 1);
  ASSERT_NE(first.Watch, nullptr);
  const uint8_t* at = first.Data.get();
  first.Data.reset();
  FileContents second = MapWholeFile(dir / "second", 1);
  ASSERT_NE(second.Watch, nullptr);
  if (second.Data.get() != at) GTEST_SKIP() << "the second file was mapped elsewhere";
  std::filesystem::resize_file(dir / "second", 0);
  EXPECT_EQ(second.Data[5000], 0);
  EXPECT_NO_THROW(CheckUnchanged(*first.Watch));
  EXPECT_TRUE(Shrank(*second.Watch));
}

// Guards are taken and let go on some threads while bus errors land on others, from mapped files
// cut short: each fault is held by its own file's guard, which reads as zeros from there on, and
// never by another's, nor by half of one being taken or let go. A fault that no guard held would
// end the test program.
TEST(MapWholeFile, GuardsTakenAndLetGoRaceBusErrorsOnOtherThreads) {
  const testsupport::TempDir dir("vellumar-platform-test");
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  // Memory that no file backs, of the program's own, which no guard may ever zero.
  constexpr size_t kSentinel = size_t(1) << 20;
  void* sentinel =
      ::mmap(nullptr, kSentinel, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(sentinel, MAP_FAILED);
  std::memset(sentinel, 0xA5, kSentinel);

  constexpr int kMappers = 6, kCutters = 4, kCuts = 100;
  std::atomic<int> cutters_left{kCutters}, mapper_faults{0}, cutter_faults{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kMappers; ++i) {
    const auto file = dir / ("kept" + std::to_string(i));
    const char byte = char('A' + i);
    WritePages(file, byte, 1);
    threads.emplace_back([&, file, byte] {
      for (int n = 0; cutters_left.load() > 0; ++n) {
        FileContents mapped = MapWholeFile(file, 1);
        bool right = mapped.Watch != nullptr;
        for (size_t at = 0; right && at < mapped.Size; at += page) right = mapped.Data[at] == byte;
        // Every other time the bytes go first and the watch is asked afterwards, as after a
        // failed load; otherwise both go at once.
        if (n % 2) mapped.Data.reset();
        try {
          if (mapped.Watch) CheckUnchanged(*mapped.Watch);
        } catch (const TagError&) {
          right = false;
        }
        if (!right) mapper_faults.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kCutters; ++i) {
    const auto file = dir / ("cut" + std::to_string(i));
    threads.emplace_back([&, file] {
      for (int n = 0; n < kCuts; ++n) {
        WritePages(file, 'z', 256);
        FileContents mapped = MapWholeFile(file, 1);
        bool right = mapped.Watch != nullptr;
        ::truncate(file.c_str(), 0);
        // From the last page back, so that each page faults: the handler puts zero pages from
        // the faulting one to the end.
        for (size_t at = mapped.Size; right && at >= page;) right = mapped.Data[at -= page] == 0;
        if (!right || !Shrank(*mapped.Watch)) cutter_faults.fetch_add(1);
      }
      cutters_left.fetch_sub(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mapper_faults.load(), 0) << "files never changed read wrong or were taken as cut";
  EXPECT_EQ(cutter_faults.load(), 0) << "files cut short read other than zeros past the cut";
  const auto* bytes = static_cast<const uint8_t*>(sentinel);
  EXPECT_TRUE(std::all_of(bytes, bytes + kSentinel, [](uint8_t b) { return b == 0xA5; }));
  ::munmap(sentinel, kSentinel);
}

// A bus error that no guard holds ends the process by SIGBUS, as it would without the handler,
// once the temporaries are gone: a real one, on a mapping that is not guarded, and one sent.
TEST(BusErrorDeathTest, OneNoGuardHoldsRemovesTheTemporariesAndEndsTheProcessBySigbus) {
  const testsupport::TempDir dir("vellumar-platform-test");
  const auto file = dir / "tag";
  const struct {
    const char* what;
    void (*fault)(const std::filesystem::path& file);
  } cases[] = {
      {"a read past the end of a file cut short, mapped without a guard",
       [](const std::filesystem::path& file) {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         const size_t size = std::filesystem::file_size(file);
         const auto* bytes =
             static_cast<volatile const char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
         ::truncate(file.c_str(), 0);
         (void)bytes[size / 2];
       }},
      {"kill", [](const std::filesystem::path&) { ::kill(::getpid(), SIGBUS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WritePages(file, 't');
    const auto run = [&] {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // As a program starts, whatever the test runner has set.
      std::signal(SIGBUS, SIG_DFL);
      const FileContents tag = MapWholeFile(file, 1);
      SafeSave save(dir / "mesh.obj");
      const std::string_view text = "v 0 0 0";
      save.Write({&text, 1});
      c.fault(file);
      std::_Exit(0);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGBUS), "");
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"tag"});
  }
}
#endif

}  // namespace
}  // namespace vellumar
