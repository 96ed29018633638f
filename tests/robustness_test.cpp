// Robustness of the core and the converter: damaged and hostile tags, memory that runs short,
// failing disks and unwritable paths, and material names made to break the OBJ text.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "alloc_probe.h"
#include "bsp.h"
#include "convert.h"
#include "gltfexport.h"
#include "objexport.h"
#include "same_text.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

using Bytes = std::vector<uint8_t>;
using tagbuilder::Build;
using tagbuilder::Material;
using tagbuilder::Quad;
using tagbuilder::Tag;
using testsupport::Contents;
using testsupport::Listing;
using testsupport::WriteBytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The most bytes live at once since it was made, beyond those live then.
class PeakWatch {
 public:
  PeakWatch() { allocprobe::Reset(); }
  int64_t Peak() const { return int64_t(allocprobe::PeakSinceReset()); }
};

using allocprobe::Disarm;
using allocprobe::FailAllocation;

// The outcome of a load and an export: the text, or the error.
struct Outcome {
  int error = 0;
  std::string description;
  std::optional<ObjText> text;
};

Outcome Convert(const Bytes& file, const ExportOptions& options, unsigned threads = 0) {
  Outcome o;
  try {
    const LoadedBsp bsp = LoadBsp(TagBytes(file));
    o.text.emplace(BuildObjText(bsp, options, {}, threads));
  } catch (const TagError& e) {
    o.error = e.Number();
    o.description = e.Description();
  }
  return o;
}

bool IsDamageKind(int error) {
  return error == kErrOverflow || error == kErrOutOfMemory || error == kErrOutOfRange;
}

// The tags whose damage is tried: one made here and, once it exists, the shipped sample.
std::vector<std::pair<std::string, Bytes>> SourceTags() {
  std::vector<std::pair<std::string, Bytes>> tags{{"rich tag", Build(tagbuilder::Rich())}};
  const std::filesystem::path sample =
      std::filesystem::path(VELLUMAR_SOURCE_DIR) / "samples" / "sample.scenario_structure_bsp";
  if (std::filesystem::exists(sample)) {
    const std::string bytes = Contents(sample);
    tags.emplace_back("sample", Bytes(bytes.begin(), bytes.end()));
  }
  return tags;
}

uint32_t U32(const Bytes& b, int64_t at) {
  return uint32_t(b.at(size_t(at))) << 24 | uint32_t(b.at(size_t(at + 1))) << 16 |
         uint32_t(b.at(size_t(at + 2))) << 8 | uint32_t(b.at(size_t(at + 3)));
}

// Where a well-formed tag stores its fixed fields, its counts and its material elements, found
// by a walk of its own so that it does not share a mistake with the loader.
struct StoredFields {
  std::vector<int64_t> counts;    // first byte of each 4-byte field
  std::vector<int64_t> elements;  // first byte of each 256-byte material element
};

StoredFields FindStoredFields(const Bytes& b) {
  StoredFields f;
  f.counts = {72, 228, 252, 288, 300, 312, 324};
  const int64_t ref_base = 712 + int64_t(U32(b, 72)) + 1;
  const int64_t refs = U32(b, 228);
  int64_t at = ref_base + 20 * refs;
  for (int64_t r = 0; r < refs; ++r) {
    f.counts.push_back(ref_base + 20 * r + 8);
    at += int64_t(U32(b, ref_base + 20 * r + 8)) + 1;
  }
  constexpr int64_t kChildSize[8] = {12, 16, 8, 8, 20, 12, 24, 16};
  const int64_t child = at;
  at += 96;
  for (int i = 0; i < 8; ++i) {
    f.counts.push_back(child + 12 * i);
    at += kChildSize[i] * U32(b, child + 12 * i);
  }
  at += 6 * int64_t(U32(b, 252)) + 16 * int64_t(U32(b, 288)) + 8 * int64_t(U32(b, 300)) +
        6 * int64_t(U32(b, 312));
  const int64_t sections = U32(b, 324), section_base = at;
  at += 32 * sections;
  for (int64_t s = 0; s < sections; ++s) {
    f.counts.push_back(section_base + 32 * s + 20);
    const int64_t count = U32(b, section_base + 32 * s + 20);
    int64_t cursor = at + 256 * count;
    for (int64_t k = 0; k < count; ++k) {
      const int64_t e = at + 256 * k;
      f.elements.push_back(e);
      cursor += int64_t(U32(b, e + 8)) + 1 + U32(b, e + 216) + U32(b, e + 236);
    }
    at = cursor;
  }
  return f;
}

// The bytes of a material element that the loader reads: name length, first face, face count,
// vertex count, vertex run size and extra run size.
bool ReadByLoader(int64_t byte_in_element) {
  for (int64_t field : {8, 20, 24, 180, 216, 236})
    if (byte_in_element >= field && byte_in_element < field + 4) return true;
  return false;
}

// An export holds the file, its tables and the buffer of the text, whose bound is some 2 bytes
// for each byte of a vertex record and 10 for each byte of a face record; the sample peaks at 6
// times its size.
constexpr int64_t kMemoryPerFileByte = 16;
constexpr int64_t kMemorySlack = 64 << 10;

// Converts a damaged tag and holds it to what any tag must give: a text or an error of a damage
// kind, and never more memory than a small multiple of the file.
Outcome ConvertDamaged(const Bytes& file, const std::string& what) {
  PeakWatch watch;
  Outcome o = Convert(file, {}, 1);
  const int64_t peak = watch.Peak();
  EXPECT_TRUE(o.text || IsDamageKind(o.error))
      << what << ": error " << o.error << ": " << o.description;
  EXPECT_LE(peak, kMemoryPerFileByte * int64_t(file.size() + 1) + kMemorySlack)
      << what << " took " << peak << " bytes";
  return o;
}

TEST(DamagedTag, EveryPrefixConvertsOrFailsWithADamageKind) {
  for (const auto& [name, good] : SourceTags()) {
    int converted = 0;
    for (size_t n = 0; n <= good.size(); ++n) {
      const Outcome o = ConvertDamaged(Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)),
                                       name + " cut to " + std::to_string(n) + " bytes");
      if (o.text) ++converted;
      if (::testing::Test::HasFailure()) return;
    }
    // The whole tag converts, and so may a tag cut inside its last vertex's texture coordinate,
    // which then reads the trailing 0 byte.
    EXPECT_GE(converted, 1) << name;
    EXPECT_LE(converted, 4) << name;
  }
}

TEST(DamagedTag, EverySingleByteOfTheStoredFieldsConvertsOrFailsWithADamageKind) {
  for (const auto& [name, good] : SourceTags()) {
    const StoredFields fields = FindStoredFields(good);
    const Outcome original = Convert(good, {}, 1);
    ASSERT_TRUE(original.text) << name << ": " << original.description;
    const std::string original_text = original.text->ToString();

    std::vector<std::pair<int64_t, bool>> bytes;  // position, read by the loader
    for (int64_t at : fields.counts)
      for (int i = 0; i < 4; ++i) bytes.emplace_back(at + i, true);
    for (int64_t e : fields.elements)
      for (int64_t i = 0; i < 256; ++i) bytes.emplace_back(e + i, ReadByLoader(i));
    ASSERT_GE(fields.elements.size(), 3u) << name;

    int failed = 0;
    for (const auto& [at, read] : bytes) {
      for (uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
        Bytes damaged = good;
        damaged[size_t(at)] = value;
        const std::string what =
            name + " with byte " + std::to_string(at) + " set to " + std::to_string(value);
        const Outcome o = ConvertDamaged(damaged, what);
        if (!o.text) ++failed;
        // A byte the loader never reads cannot change the text.
        if (!read) {
          EXPECT_TRUE(o.text && o.text->ToString() == original_text) << what;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(failed, 0) << name;
  }
}

// ---- Bounded memory.

// A tag in which `materials` materials all point at one run of `faces` face records and count
// `vertices` vertex records of one shared run: a file of about 256 bytes per material plus the
// shared runs describes a text of some 60 to 100 bytes per face for every material.
Bytes SharedRunsTag(int materials, int faces, int vertices, tagbuilder::Layout* layout = nullptr) {
  return Build(tagbuilder::SharedRuns(materials, faces, vertices), layout);
}

TEST(BoundedMemory, AHugeDescribedOutputFailsBeforeItsTextIsAllocated) {
  // 16384 materials over one run of a million faces: a file of 10 MB describes a text of over a
  // terabyte, beyond the memory of any machine that runs this.
  const Bytes tag = SharedRunsTag(16384, 1000000, 1000);
  PeakWatch watch;
  const Outcome o = Convert(tag, {});
  const int64_t peak = watch.Peak();
  EXPECT_EQ(o.error, kErrOutOfMemory) << o.description;
  EXPECT_NE(o.description.find("may need up to"), std::string::npos) << o.description;
  EXPECT_LE(peak, 3 * int64_t(tag.size())) << "took " << peak << " bytes";
}

TEST(BoundedMemory, StandardOutputFindsABadValueInRecordsManyMaterialsShareBeforeItWrites) {
  // The records are read once however many materials share them, yet the error must be the one
  // the text meets first: the first material, in order, that reads the bad field.
  tagbuilder::Layout l;
  const Bytes good = SharedRunsTag(64, 300, 200, &l);
  struct Place {
    size_t material;
    int64_t record, field;
  };
  for (const Place p :
       {Place{0, 0, 0}, Place{10, 150, 4}, Place{30, 100, 16}, Place{63, 199, 52}}) {
    for (const uint32_t bits : {0x7FC00000u, 0x7F7FFFFFu}) {  // a NaN; a value too large to scale
      Bytes bad = good;
      tagbuilder::PutBitsLE(bad, l.vertex_data[p.material] + 56 * p.record + p.field, bits);
      SCOPED_TRACE("material " + std::to_string(p.material) + ", vertex " +
                   std::to_string(p.record) + ", field at " + std::to_string(p.field) + ", " +
                   HexText(bits));
      const Outcome held = Convert(bad, {});
      const LoadedBsp bsp = LoadBsp(TagBytes(bad));
      int number = 0;
      std::string description;
      std::string path = (std::filesystem::temp_directory_path() / "vellumar-stream-XXXXXX");
      const int fd = ::mkstemp(path.data());
      ASSERT_GE(fd, 0);
      try {
        Export(bsp, {}, false, ExportTarget::Descriptor(fd, "the stream"));
      } catch (const TagError& e) {
        number = e.Number();
        description = e.Description();
      }
      ::close(fd);
      EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the stream was written to";
      std::filesystem::remove(path);
      ASSERT_NE(held.error, 0);
      EXPECT_EQ(number, held.error);
      EXPECT_EQ(description, held.description);
    }
  }
}

// The GLB of that tag would be far beyond its 4 GiB limit, which is known from the counts alone.
TEST(BoundedMemory, AHugeDescribedGlbFailsBeforeAnyRecordIsRead) {
  const Bytes tag = SharedRunsTag(16384, 1000000, 1000);
  const LoadedBsp bsp = LoadBsp(TagBytes(tag));
  PeakWatch watch;
  try {
    BuildGlb(bsp, {});
    ADD_FAILURE() << "built";
  } catch (const TagError& e) {
    EXPECT_EQ(e.Number(), kErrOverflow) << e.Description();
  }
  EXPECT_LE(watch.Peak(), int64_t(tag.size())) << "took " << watch.Peak() << " bytes";
}

TEST(BoundedMemory, AFailedAllocationAnywhereIsTheOutOfMemoryError) {
  // Large enough that the text is written by several threads into mapped pages.
  const Bytes tag = SharedRunsTag(8, 4000, 2000);
  const std::string whole = Convert(tag, {}, 4).text.value().ToString();
  ASSERT_GT(whole.size(), size_t(2) << 20);
  int64_t n = 1;
  for (;; ++n) {
    FailAllocation(n);
    Outcome o;
    try {
      o = Convert(tag, {}, 4);
    } catch (const std::exception& e) {
      Disarm();
      FAIL() << "allocation " << n << " gave " << typeid(e).name() << ": " << e.what();
    }
    const bool reached = Disarm();
    if (!reached) {
      EXPECT_TRUE(SameText(o.text.value().ToString(), whole));
      break;
    }
    if (o.text) {
      EXPECT_TRUE(SameText(o.text->ToString(), whole)) << "allocation " << n;
    } else {
      EXPECT_EQ(o.error, kErrOutOfMemory) << "allocation " << n << ": " << o.description;
    }
  }
  EXPECT_GT(n, 10);
}

TEST(BoundedMemory, AFailedAllocationAnywhereInTheGlbIsTheOutOfMemoryError) {
  // Large enough that the pass and the data run on several threads.
  const LoadedBsp bsp = LoadBsp(TagBytes(SharedRunsTag(8, 40000, 20000)));
  const std::string whole = BuildGlb(bsp, {}, {}, 4).ToString();
  ASSERT_GT(whole.size(), size_t(2) << 20);
  int64_t n = 1;
  for (;; ++n) {
    FailAllocation(n);
    std::optional<GlbBytes> built;
    int error = 0;
    try {
      built.emplace(BuildGlb(bsp, {}, {}, 4));
    } catch (const TagError& e) {
      error = e.Number();
    } catch (const std::exception& e) {
      Disarm();
      FAIL() << "allocation " << n << " gave " << typeid(e).name() << ": " << e.what();
    }
    const bool reached = Disarm();
    const std::optional<std::string> glb =
        built ? std::optional<std::string>(built->ToString()) : std::nullopt;
    if (!reached) {
      EXPECT_TRUE(glb && *glb == whole);
      break;
    }
    if (glb) {
      EXPECT_TRUE(*glb == whole) << "allocation " << n;
    } else {
      EXPECT_EQ(error, kErrOutOfMemory) << "allocation " << n;
    }
  }
  EXPECT_GT(n, 10);
}

// ---- The converter as a user runs it.

struct ProgramRun {
  int status = -1;  // exit status, or -1 when it did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string out, err;
};

// Standard output closed, as `>&-` leaves it.
constexpr const char* kClosedOutput = "<closed>";

// Starts argv with standard output to out_path (or closed) and standard error to err_path, every
// signal at its default but those `ignored`, as a shell starts a program in the foreground, and no
// core file.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::string& err_path, const std::vector<int>& ignored = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) ::_exit(126);
    ::dup2(err, 2);
    if (out_path == kClosedOutput) {
      ::close(1);
    } else {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) ::_exit(126);
      ::dup2(out, 1);
    }
    for (int sig = 1; sig < SIGRTMIN; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) std::signal(sig, SIG_DFL);
    for (int sig : ignored) std::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs argv with standard output to stdout_path (a capture file when empty).
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
                      const std::string& stdout_path = "") {
  const std::string out_path = stdout_path.empty() ? (scratch / "stdout").string() : stdout_path;
  const std::string err_path = (scratch / "stderr").string();
  const pid_t pid = StartProgram(argv, out_path, err_path);
  ProgramRun r;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  if (stdout_path.empty()) r.out = Contents(out_path);
  r.err = Contents(err_path);
  return r;
}

// A fresh folder for one test, removed with all it holds, mounts included.
class ScratchTest : public ::testing::Test {
 protected:
  // The folder can only be removed once its mounts are gone and its modes let it be.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
      if (!e.is_symlink()) ::chmod(e.path().c_str(), 0700);
  }

  // Mounts a tmpfs of `options` at a new folder `name`, in a mount namespace of this test
  // process alone; false when the system does not permit it.
  bool MountTmpfs(const std::string& name, const std::string& options, std::string* why) {
    if (!EnterMountNamespace(why)) return false;
    const std::filesystem::path at = dir_ / name;
    std::filesystem::create_directory(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why = std::string("mount: ") + std::strerror(errno);
      return false;
    }
    mounts_.push_back(at);
    return true;
  }

  // Mounts a new ext4 file system of `megabytes`, `reserved` percent of its blocks kept for root,
  // at a new folder `name` (its image beside it); false when the system does not permit it.
  bool MountExt4(const std::string& name, int megabytes, int reserved, std::string* why) {
    if (!EnterMountNamespace(why)) return false;
    const std::filesystem::path at = dir_ / name, image = dir_ / (name + ".img");
    std::ofstream(image).flush();
    std::filesystem::resize_file(image, uintmax_t(megabytes) << 20);
    std::filesystem::create_directory(at);
    // The shell's mount runs in this process's namespace, and sets up the loop device.
    const std::string command = "mkfs.ext4 -q -F -m " + std::to_string(reserved) + " '" +
                                image.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                                image.string() + "' '" + at.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      *why = "no ext4 on a loop device here";
      return false;
    }
    mounts_.push_back(at);
    return true;
  }

  bool EnterMountNamespace(std::string* why) {
    if (::geteuid() != 0) {
      *why = "mounting needs root";
      return false;
    }
    if (mounts_.empty() && (::unshare(CLONE_NEWNS) != 0 ||
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      *why = std::string("no mount namespace: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  const testsupport::TempDir scratch_{"vellumar-robust"};
  const std::filesystem::path dir_ = scratch_.Path();
  std::vector<std::filesystem::path> mounts_;
};

using BoundedMemoryRun = ScratchTest;

TEST_F(BoundedMemoryRun, TheConverterSaysHowMuchItWouldNeed) {
  const std::filesystem::path huge = dir_ / "huge.scenario_structure_bsp";
  WriteBytes(huge, SharedRunsTag(16384, 1000000, 1000));
  // A file holds it on the disk, where even its shortest form, 1.2 TB, does not fit.
  if (std::filesystem::space(dir_).available > (uintmax_t(2) << 40))
    GTEST_SKIP() << "the disk could take the text";
  const ProgramRun r = RunProgram({VELLUMAR_CONVERT, huge.string()}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error 75: Cannot write " + (dir_ / "huge.obj").string() +
                       ": the OBJ text needs at least "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Listing(dir_),
            (std::vector<std::string>{"huge.scenario_structure_bsp", "stderr", "stdout"}));
}

TEST_F(BoundedMemoryRun, AnAddressSpaceLimitIsHonoured) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer cannot run under an address limit";
  // Small tags that describe more than a 256 MB address space leaves for holding the output whole
  // (about 340 MB of OBJ text, a GLB of about 310 MB), but a file and standard output take it a
  // few chunks at a time. Each thread's stack and the allocator's arena it reserves stay reserved
  // until the export ends: at 256 MB that leaves room for four of them.
  const std::string limit = "--as=268435456";
  const struct {
    const char* what;
    Bytes tag;
    std::vector<std::string> options;
    const char* extension;
    std::vector<std::string> runner;
  } formats[] = {
      {"OBJ", SharedRunsTag(128, 40000, 2000), {}, ".obj", {"prlimit", limit}},
      {"GLB",
       SharedRunsTag(1024, 40000, 2000),
       {"--glb"},
       ".glb",
       {"taskset", "-c", "0-3", "prlimit", limit}},
  };
  const std::filesystem::path tag = dir_ / "medium.scenario_structure_bsp";
  for (const auto& format : formats) {
    SCOPED_TRACE(format.what);
    WriteBytes(tag, format.tag);
    const auto convert = [&](std::vector<std::string> argv, const std::string& to,
                             const std::string& stdout_path = "") {
      argv.push_back(VELLUMAR_CONVERT);
      argv.insert(argv.end(), format.options.begin(), format.options.end());
      argv.insert(argv.end(), {"-o", to, tag.string()});
      return RunProgram(argv, dir_, stdout_path);
    };
    const std::filesystem::path free = dir_ / (std::string("free") + format.extension);
    ASSERT_EQ(convert({}, free.string()).status, 0);
    EXPECT_GT(std::filesystem::file_size(free), uintmax_t(256) << 20);
    const std::string expected = Contents(free);
    std::filesystem::remove(free);
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "standard output" : "a file");
      const std::filesystem::path limited = dir_ / (std::string("limited") + format.extension);
      const ProgramRun r = piped ? convert(format.runner, "-", limited.string())
                                 : convert(format.runner, limited.string());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(SameText(Contents(limited), expected));
      std::filesystem::remove(limited);
    }
  }

  // A file that cannot even be loaded under the limit: its buffer's allocation fails.
  const std::filesystem::path big = dir_ / "big.scenario_structure_bsp";
  WriteBytes(big, "");
  std::filesystem::resize_file(big, uintmax_t(512) << 20);  // sparse: takes no disk
  const ProgramRun load = RunProgram({"prlimit", limit, VELLUMAR_CONVERT, big.string()}, dir_);
  EXPECT_EQ(load.status, 1) << load.err;
  EXPECT_NE(load.err.find("error 7: Out of memory"), std::string::npos) << load.err;
  EXPECT_EQ(Listing(dir_),
            (std::vector<std::string>{"big.scenario_structure_bsp", "medium.scenario_structure_bsp",
                                      "stderr", "stdout"}));
}

TEST_F(BoundedMemoryRun, TheGlbConvertsUnderEveryLimitOnEveryCpu) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer cannot run under an address limit";
  // On every CPU the machine has, the threads' stacks and arenas take a good part of these limits:
  // the GLB's pass over the records and its writer must share one set of them.
  const std::filesystem::path tag = dir_ / "medium.scenario_structure_bsp";
  WriteBytes(tag, SharedRunsTag(1024, 40000, 2000));
  const std::filesystem::path free = dir_ / "free.glb", limited = dir_ / "limited.glb";
  ASSERT_EQ(RunProgram({VELLUMAR_CONVERT, "-o", free.string(), tag.string()}, dir_).status, 0);
  const std::string expected = Contents(free);
  for (const int megabytes : {384, 512, 768, 1024}) {
    SCOPED_TRACE(megabytes);
    const ProgramRun r = RunProgram({"prlimit", "--as=" + std::to_string(int64_t(megabytes) << 20),
                                     VELLUMAR_CONVERT, "-o", limited.string(), tag.string()},
                                    dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameText(Contents(limited), expected));
    std::filesystem::remove(limited);
  }
}

// ---- Failing disks and paths.

// The error a write raised in a child process, as the unprivileged user nobody when the tests run
// as root (root passes permission bits by): number 0 when it succeeded, -1 when the child died.
struct ChildError {
  int number = -1;
  std::string description;
};

ChildError InChild(const std::function<void()>& work, bool unprivileged) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);  // a hang fails the case instead of the whole run
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    std::string report = "0\n";
    try {
      work();
    } catch (const TagError& e) {
      report = std::to_string(e.Number()) + "\n" + e.Description();
    }
    if (::write(fds[1], report.data(), report.size()) != ssize_t(report.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ChildError e;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || report.empty()) return e;
  const size_t nl = report.find('\n');
  e.number = std::stoi(report.substr(0, nl));
  e.description = report.substr(nl + 1);
  return e;
}

using FailingOutput = ScratchTest;

// Every file of a folder with its bytes.
std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    files[e.path().filename().string()] = e.is_regular_file() ? Contents(e.path()) : "";
  return files;
}

// A level whose OBJ and GLB are both well beyond the small file systems below.
LoadedBsp BigLevel() {
  Tag t;
  Material m;
  m.name_text = "big";
  for (int i = 0; i < 3000; ++i) m.vertices.push_back({float(i) / 3, 1.0f / 7, -2.5f, 0, 0, 1});
  m.faces.assign(3000, {0, 1, 2});
  t.sections.push_back({{m}, {}});
  return LoadBsp(TagBytes(Build(t)));
}

ObjText BigText() {
  return BuildObjText(BigLevel(), {});
}

struct WriteCase {
  std::string what;
  std::filesystem::path path;
  int err;  // the errno whose text the message must carry
  bool unprivileged = false;
  bool in_folder = false;  // no file can be made there: the message names the folder
};

// Each case must fail with the file error naming the path and the reason, leave the folder as it
// was (an existing file with its bytes) and leave no temporary file behind.
void ExpectWriteFails(const WriteCase& c, const ObjText& text) {
  SCOPED_TRACE(c.what);
  const std::filesystem::path folder = c.path.parent_path();
  const bool folder_exists = std::filesystem::exists(folder);
  std::vector<std::pair<std::string, std::string>> before;
  if (folder_exists)
    for (const auto& e : std::filesystem::directory_iterator(folder))
      before.emplace_back(e.path().filename(), e.is_regular_file() ? Contents(e.path()) : "");
  std::sort(before.begin(), before.end());

  const ChildError e = InChild([&] { WriteObjFile(c.path.string(), text); }, c.unprivileged);
  EXPECT_EQ(e.number, kErrFileAccess) << e.description;
  const std::string named =
      c.in_folder ? "Cannot create a file in " + folder.string() + ": " : c.path.string();
  EXPECT_NE(e.description.find(named), std::string::npos) << e.description;
  EXPECT_NE(e.description.find(std::strerror(c.err)), std::string::npos) << e.description;

  if (!folder_exists) return;
  std::vector<std::pair<std::string, std::string>> after;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    after.emplace_back(entry.path().filename(),
                       entry.is_regular_file() ? Contents(entry.path()) : "");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

TEST_F(FailingOutput, UnwritablePathsGiveTheFileErrorAndChangeNothing) {
  const ObjText text = BigText();
  // Folders that the unprivileged user may enter; "open" may be written in, "shut" not.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::filesystem::path open = dir_ / "open", shut = dir_ / "shut";
  std::filesystem::create_directory(open);
  std::filesystem::create_directory(shut);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shut.c_str(), 0555), 0);
  std::ofstream(open / "locked.obj") << "old locked";
  ASSERT_EQ(::chmod((open / "locked.obj").c_str(), 0444), 0);
  // Another user's file in a folder anyone may write: the rename must not get around its bits.
  std::ofstream(open / "theirs.obj") << "old theirs";
  ASSERT_EQ(::chmod((open / "theirs.obj").c_str(), 0644), 0);

  const WriteCase cases[] = {
      {"a folder that does not exist", dir_ / "missing" / "mesh.obj", ENOENT, false, true},
      {"a folder without write permission", shut / "mesh.obj", EACCES, true, true},
      {"a file whose bits forbid writing", open / "locked.obj", EACCES},
      {"a file whose bits forbid writing, unprivileged", open / "locked.obj", EACCES, true},
  };
  for (const WriteCase& c : cases) ExpectWriteFails(c, text);
  if (::geteuid() == 0)
    ExpectWriteFails({"another user's file", open / "theirs.obj", EACCES, true}, text);
  EXPECT_EQ(Contents(open / "locked.obj"), "old locked");
  EXPECT_EQ(Contents(open / "theirs.obj"), "old theirs");
}

TEST_F(FailingOutput, AFullFileSystemGivesTheFileErrorAndKeepsTheOldFile) {
  std::string why;
  if (!MountTmpfs("full", "size=64k", &why)) GTEST_SKIP() << why;
  const std::filesystem::path full = dir_ / "full";
  std::ofstream(full / "mesh.obj") << "old mesh";
  const ObjText text = BigText();
  ASSERT_GT(text.Size(), size_t(64) << 10);
  ExpectWriteFails({"over an existing file", full / "mesh.obj", ENOSPC}, text);
  ExpectWriteFails({"a new file", full / "new.obj", ENOSPC}, text);
  EXPECT_EQ(Listing(full), std::vector<std::string>{"mesh.obj"});
}

TEST_F(FailingOutput, RootMayFillTheBlocksKeptForItAndTheFiguresNeverReadAlike) {
  std::string why;
  if (!MountExt4("disk", 32, 50, &why)) GTEST_SKIP() << why;
  const std::filesystem::path disk = dir_ / "disk";
  const LoadedBsp bsp = LoadBsp(TagBytes(SharedRunsTag(4, 40000, 2000)));
  const uint64_t size = BuildObjText(bsp, {}).Size();
  // Leave users half the text; root keeps the blocks reserved for it, many times more.
  struct statvfs v {};
  ASSERT_EQ(::statvfs(disk.c_str(), &v), 0);
  const uint64_t users = uint64_t(v.f_bavail) * v.f_frsize;
  ASSERT_GT(users, size);
  const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::posix_fallocate(filler, 0, off_t(users - size / 2)), 0);
  ::close(filler);
  ASSERT_EQ(::statvfs(disk.c_str(), &v), 0);
  ASSERT_LT(uint64_t(v.f_bavail) * v.f_frsize, size);
  ASSERT_GT(uint64_t(v.f_bfree) * v.f_frsize, 2 * size);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(disk.c_str(), 0777), 0);

  const ChildError user =
      InChild([&] { Export(bsp, {}, false, ExportTarget::File(disk / "user.obj")); }, true);
  EXPECT_EQ(user.number, kErrFileAccess) << user.description;
  unsigned need = 0, free = 0;
  const size_t at = user.description.find(": the OBJ text needs at least ");
  ASSERT_NE(at, std::string::npos) << user.description;
  ASSERT_EQ(std::sscanf(user.description.c_str() + at,
                        ": the OBJ text needs at least %u MB, but only %u MB", &need, &free),
            2)
      << user.description;
  EXPECT_GT(need, free) << user.description;

  const ChildError root =
      InChild([&] { Export(bsp, {}, false, ExportTarget::File(disk / "root.obj")); }, false);
  EXPECT_EQ(root.number, 0) << root.description;
  EXPECT_EQ(std::filesystem::file_size(disk / "root.obj"), size);
  EXPECT_EQ(Listing(disk), (std::vector<std::string>{"filler", "lost+found", "root.obj"}));
}

TEST_F(FailingOutput, AReadOnlyFileSystemGivesItsOwnReason) {
  std::string why;
  if (!MountTmpfs("ro", "size=1m", &why)) GTEST_SKIP() << why;
  const std::filesystem::path ro = dir_ / "ro";
  std::ofstream(ro / "mesh.obj") << "old mesh";
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const ObjText text = BigText();
  ExpectWriteFails({"over an existing file", ro / "mesh.obj", EROFS}, text);
  ExpectWriteFails({"a new file", ro / "new.obj", EROFS, false, true}, text);
}

// Both figures of a disk too small are in the one unit that shows the smaller, kilobytes below a
// megabyte, where "0 MB" would say nothing; the need rounded up, the free space down.
TEST_F(FailingOutput, TheFreeSpaceAndTheNeedAreGivenInOneUnit) {
  const LoadedBsp large = LoadBsp(TagBytes(SharedRunsTag(4, 40000, 2000)));
  const LoadedBsp small = BigLevel();
  const uint64_t glb = BuildGlb(small, {}).ToString().size();
  ASSERT_LT(glb, uint64_t(1) << 20);
  struct Case {
    std::string size;
    const LoadedBsp* bsp;
    ExportFormat format;
    std::string figures;  // how the message ends
  } cases[] = {
      {"64k", &large, ExportFormat::kObj, " KB, but only 64 KB are free on its disk"},
      {"1012k", &large, ExportFormat::kObj, " KB, but only 1012 KB are free on its disk"},
      {"1024k", &large, ExportFormat::kObj, " MB, but only 1 MB are free on its disk"},
      {"3m", &large, ExportFormat::kObj, " MB, but only 3 MB are free on its disk"},
      {"64k", &small, ExportFormat::kGlb,
       ": the GLB needs " + std::to_string((glb + 1023) / 1024) +
           " KB, but only 64 KB are free on its disk"},
  };
  int disk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string why;
    const std::string name = "disk" + std::to_string(disk++);
    if (!MountTmpfs(name, "size=" + c.size, &why)) GTEST_SKIP() << why;
    const std::filesystem::path target = dir_ / name / "mesh";
    const ChildError e = InChild(
        [&] { Export(*c.bsp, {.Format = c.format}, false, ExportTarget::File(target)); }, false);
    EXPECT_EQ(e.number, kErrFileAccess) << e.description;
    EXPECT_TRUE(e.description.ends_with(c.figures)) << e.description;
  }
}

// The GLB meets the same file errors through the same safe save; a disk too small for it is
// refused before a byte is written, since its size is known to the byte.
TEST_F(FailingOutput, TheGlbGivesTheSameFileErrorsAndLeavesNothing) {
  std::string why;
  if (!MountTmpfs("full", "size=64k", &why) || !MountTmpfs("ro", "size=1m", &why))
    GTEST_SKIP() << why;
  const std::filesystem::path full = dir_ / "full", ro = dir_ / "ro";
  std::ofstream(full / "mesh.glb") << "old mesh";
  std::ofstream(ro / "mesh.glb") << "old mesh";
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const LoadedBsp bsp = BigLevel();
  ASSERT_GT(BuildGlb(bsp, {}).ToString().size(), size_t(64) << 10);

  // A temporary that cannot be created is the folder's fault, and the message names the folder.
  const struct {
    std::filesystem::path path;
    std::string reason;
    bool names_folder = false;
  } cases[] = {
      {full / "mesh.glb", "are free on its disk"},
      {full / "new.glb", "are free on its disk"},
      {ro / "mesh.glb", std::strerror(EROFS)},
      {ro / "new.glb", std::strerror(EROFS), true},
      {dir_ / "missing" / "mesh.glb", std::strerror(ENOENT), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const ChildError e = InChild(
        [&] { Export(bsp, {.Format = ExportFormat::kGlb}, false, ExportTarget::File(c.path)); },
        false);
    EXPECT_EQ(e.number, kErrFileAccess) << e.description;
    const std::string named = (c.names_folder ? c.path.parent_path() : c.path).string();
    EXPECT_NE(e.description.find(named), std::string::npos) << e.description;
    EXPECT_NE(e.description.find(c.reason), std::string::npos) << e.description;
  }
  EXPECT_EQ(Listing(full), std::vector<std::string>{"mesh.glb"});
  EXPECT_EQ(Contents(full / "mesh.glb"), "old mesh");
  EXPECT_EQ(Listing(ro), std::vector<std::string>{"mesh.glb"});
}

// The .gltf and its .bin through the same safe saves: whichever of the two cannot be written, both
// stay as they were and no temporary is left. A device or FIFO on either name is refused without
// being opened, since opening a FIFO would wait for a reader.
TEST_F(FailingOutput, TheGltfPairChangesNeitherFileWhenEitherCannotBeWritten) {
  std::string why;
  if (!MountTmpfs("full", "size=64k", &why) || !MountTmpfs("ro", "size=1m", &why))
    GTEST_SKIP() << why;
  const std::filesystem::path full = dir_ / "full", ro = dir_ / "ro", open = dir_ / "open";
  std::filesystem::create_directory(open);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const std::filesystem::path& folder : {full, ro, open}) {
    std::ofstream(folder / "mesh.gltf") << "old gltf";
    std::ofstream(folder / "mesh.bin") << "old bin";
  }
  ASSERT_EQ(::chmod((open / "mesh.gltf").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((open / "mesh.bin").c_str(), 0444), 0);
  ASSERT_EQ(::mkfifo((open / "fifo.gltf").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((open / "piped.bin").c_str(), 0666), 0);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const LoadedBsp bsp = BigLevel();
  const std::map<std::string, std::string> before_open = FolderContents(open);

  const struct {
    std::string what;
    std::filesystem::path path, named;  // the file the message names
    std::string reason;
    bool unprivileged = false;
  } cases[] = {
      {"a full disk", full / "mesh.gltf", full / "mesh.bin", "are free on its disk"},
      {"a read-only file system", ro / "mesh.gltf", ro / "mesh.gltf", std::strerror(EROFS)},
      {"a folder that does not exist", dir_ / "missing" / "mesh.gltf", dir_ / "missing",
       std::strerror(ENOENT)},
      {"a .bin whose bits forbid writing", open / "mesh.gltf", open / "mesh.bin",
       std::strerror(EACCES), true},
      {"a FIFO named .gltf", open / "fifo.gltf", open / "fifo.gltf", "a device or FIFO"},
      {"a FIFO named .bin", open / "piped.gltf", open / "piped.bin", "a device or FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildError e = InChild(
        [&] { Export(bsp, {.Format = ExportFormat::kGltf}, false, ExportTarget::File(c.path)); },
        c.unprivileged);
    EXPECT_EQ(e.number, kErrFileAccess) << e.description;
    EXPECT_NE(e.description.find(c.named.string()), std::string::npos) << e.description;
    EXPECT_NE(e.description.find(c.reason), std::string::npos) << e.description;
  }
  for (const std::filesystem::path& folder : {full, ro}) {
    EXPECT_EQ(FolderContents(folder), (std::map<std::string, std::string>{
                                          {"mesh.bin", "old bin"}, {"mesh.gltf", "old gltf"}}));
  }
  EXPECT_EQ(FolderContents(open), before_open);

  // The converter refuses a device or FIFO named .gltf, or standard output by such a name, as a
  // usage error, before loading the tag.
  std::filesystem::create_symlink("/dev/stdout", open / "out.gltf");
  const std::map<std::string, std::string> before_run = FolderContents(open);
  const struct {
    std::filesystem::path output;
    std::string says;
  } usage[] = {
      {open / "fifo.gltf", "is a device or FIFO"},
      {open / "out.gltf", "which standard output has not"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(c.output.string());
    const ProgramRun r = RunProgram(
        {VELLUMAR_CONVERT, "-o", c.output.string(), (dir_ / "no such tag").string()}, dir_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(FolderContents(open), before_run);
  }
}

TEST_F(FailingOutput, ADeviceIsWrittenInPlaceAndStaysADevice) {
  // A node of the full device of our own, so that a rename over it could harm nothing else.
  const std::filesystem::path node = dir_ / "full";
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  ExpectWriteFails({"the full device", node, ENOSPC}, BigText());
  struct stat st {};
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // Standard output on the full device, through the converter.
  const std::filesystem::path tag = dir_ / "t.scenario_structure_bsp";
  WriteBytes(tag, Build(tagbuilder::Triangle()));
  const ProgramRun r = RunProgram({VELLUMAR_CONVERT, "-o", "-", tag.string()}, dir_, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("error 75: Cannot write standard output: " + std::string(std::strerror(ENOSPC))),
      std::string::npos)
      << r.err;
}

// ---- The converter ended early.

using Interrupted = ScratchTest;

// argv as run with SIGBUS left to the program: a sanitized build's runtime takes it for its own
// as it starts, over the SIG_IGN the program was started with.
std::vector<std::string> OwnBusErrors(std::vector<std::string> argv) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  argv.insert(argv.begin(),
              {"env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":handle_sigbus=0"});
  return argv;
}

TEST_F(Interrupted, EachEndingSignalRemovesBothTemporariesAndEndsTheProcessByIt) {
  // Some 3.6 GB of text from 1.3 MB of tag: seconds of writing to interrupt.
  const std::filesystem::path tag = dir_ / "big.scenario_structure_bsp";
  WriteBytes(tag, SharedRunsTag(400, 100000, 13000));
  std::ofstream(dir_ / "mesh.obj") << "old obj";
  std::ofstream(dir_ / "mesh.mtl") << "old mtl";
  const std::filesystem::path err = dir_ / "stderr";
  std::ofstream(err).flush();
  const std::map<std::string, std::string> before = FolderContents(dir_);

  // Every signal that ends a process by default, those that tell of a fault too, sent with kill
  // (a bus error while the tag is mapped among them), and some ignored at the start, which stay
  // ignored until a termination request comes.
  struct Case {
    int sig;
    bool ignored = false;
  } cases[] = {{SIGINT},  {SIGTERM},       {SIGHUP},       {SIGQUIT},     {SIGALRM}, {SIGPIPE},
               {SIGUSR1}, {SIGUSR2},       {SIGXCPU},      {SIGVTALRM},   {SIGPROF}, {SIGRTMIN + 1},
               {SIGBUS},  {SIGABRT},       {SIGSEGV},      {SIGFPE},      {SIGILL},  {SIGTRAP},
               {SIGSYS},  {SIGUSR1, true}, {SIGHUP, true}, {SIGBUS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored at the start" : ""));
    const pid_t pid = StartProgram(
        OwnBusErrors({VELLUMAR_CONVERT, "--mtl", "-o", (dir_ / "mesh.obj").string(), tag.string()}),
        "/dev/null", err.string(), c.ignored ? std::vector<int>{c.sig} : std::vector<int>{});
    ASSERT_GT(pid, 0);
    // Both temporaries exist once the OBJ's text is being written.
    int temporaries = 0;
    for (int tries = 0; tries < 2000 && temporaries < 2; ++tries) {
      ::usleep(5000);
      temporaries = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir_))
        temporaries += e.path().filename().string().ends_with(".tmp");
    }
    EXPECT_EQ(temporaries, 2);
    // Well into the writing: the OBJ's temporary holds its first 64 MB, however slow the machine.
    constexpr uintmax_t kWritten = uintmax_t(64) << 20;
    uintmax_t written = 0;
    for (int tries = 0; tries < 4000 && written < kWritten; ++tries) {
      ::usleep(5000);
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(".mesh.obj.") || !name.ends_with(".tmp")) continue;
        std::error_code gone;
        const uintmax_t size = std::filesystem::file_size(e.path(), gone);
        if (!gone) written = std::max(written, size);
      }
    }
    EXPECT_GE(written, kWritten);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    int ending = c.sig;
    if (c.ignored) {
      ::usleep(100000);
      int wstatus = 0;
      EXPECT_EQ(::waitpid(pid, &wstatus, WNOHANG), 0) << "ended by an ignored signal";
      ending = SIGTERM;
      ASSERT_EQ(::kill(pid, ending), 0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == ending)
        << "status " << wstatus << ": " << Contents(err);
    EXPECT_EQ(FolderContents(dir_), before);
  }

  // A reader of standard output that goes away ends the converter by SIGPIPE, silently, as it
  // ends cat.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t piped = StartProgram({VELLUMAR_CONVERT, "-o", "-", tag.string()},
                                   "/dev/fd/" + std::to_string(fds[1]), err.string());
  ::close(fds[1]);
  char first[4096];
  EXPECT_GT(::read(fds[0], first, sizeof first), 0);
  ::close(fds[0]);
  int piped_status = 0;
  ASSERT_EQ(::waitpid(piped, &piped_status, 0), piped);
  EXPECT_TRUE(WIFSIGNALED(piped_status) && WTERMSIG(piped_status) == SIGPIPE)
      << "status " << piped_status;
  EXPECT_EQ(Contents(err), "");

  // The GLB's temporary goes the same way, and the .gltf's two. Their 400 MB are written fast, so
  // on one CPU.
  std::ofstream(dir_ / "mesh.glb") << "old glb";
  std::ofstream(dir_ / "mesh.gltf") << "old gltf";
  std::ofstream(dir_ / "mesh.bin") << "old bin";
  const std::map<std::string, std::string> before_gltf = FolderContents(dir_);
  const struct {
    std::string output;
    int temporaries;
  } formats[] = {{"mesh.glb", 1}, {"mesh.gltf", 2}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.output);
    const pid_t pid = StartProgram(
        {"taskset", "-c", "0", VELLUMAR_CONVERT, "-o", (dir_ / f.output).string(), tag.string()},
        "/dev/null", err.string());
    ASSERT_GT(pid, 0);
    int temporaries = 0;
    for (int tries = 0; tries < 4000 && temporaries < f.temporaries; ++tries) {
      ::usleep(1000);
      temporaries = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir_))
        temporaries += e.path().filename().string().ends_with(".tmp");
    }
    EXPECT_EQ(temporaries, f.temporaries);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM)
        << "status " << wstatus << ": " << Contents(err);
    EXPECT_EQ(FolderContents(dir_), before_gltf);
  }
}

// A bus error sent to a converter started with SIGBUS ignored stays ignored, and the mapped
// tag stays guarded: a cut of the tag afterwards is the tag's error, not a crash.
TEST_F(Interrupted, ASentBusErrorLeavesTheMappedTagGuarded) {
  const std::filesystem::path tag = dir_ / "big.scenario_structure_bsp", err = dir_ / "stderr";
  WriteBytes(tag, SharedRunsTag(400, 100000, 13000));
  const pid_t pid = StartProgram(
      OwnBusErrors({VELLUMAR_CONVERT, "-o", (dir_ / "mesh.obj").string(), tag.string()}),
      "/dev/null", err.string(), {SIGBUS});
  ASSERT_GT(pid, 0);
  bool writing = false;
  for (int tries = 0; tries < 4000 && !writing; ++tries) {
    ::usleep(1000);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      writing = writing || e.path().filename().string().ends_with(".tmp");
  }
  ASSERT_TRUE(writing);
  ASSERT_EQ(::kill(pid, SIGBUS), 0);
  ::usleep(100000);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, WNOHANG), 0) << "ended by an ignored bus error";
  std::filesystem::resize_file(tag, 1000);
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "status " << wstatus << ": " << Contents(err);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_NE(Contents(err).find("error 75: Cannot read " + tag.string() +
                               ": the file shrank while being read"),
            std::string::npos)
      << Contents(err);
  EXPECT_EQ(testsupport::Listing(dir_),
            (std::vector<std::string>{"big.scenario_structure_bsp", "stderr"}));
}

TEST_F(Interrupted, AReaderThatClosesThePipeEarlyEndsTheConverterAsItEndsCat) {
  const std::filesystem::path tag = dir_ / "medium.scenario_structure_bsp";
  WriteBytes(tag, SharedRunsTag(16, 40000, 2000));  // far more than a pipe holds, OBJ or GLB
  const std::filesystem::path fifo = dir_ / "pipe", err = dir_ / "stderr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::vector<std::vector<std::string>> programs = {
      {"cat", tag.string()},
      {VELLUMAR_CONVERT, "-o", "-", tag.string()},
      {VELLUMAR_CONVERT, "--glb", "-o", "-", tag.string()},
  };
  for (const auto& argv : programs) {
    SCOPED_TRACE(argv[1]);
    const pid_t pid = StartProgram(argv, fifo.string(), err.string());
    ASSERT_GT(pid, 0);
    // As `| head -c 1` reads: one byte, then the pipe is closed under the writer.
    const int in = ::open(fifo.c_str(), O_RDONLY);
    char first = 0;
    EXPECT_EQ(::read(in, &first, 1), 1);
    ::close(in);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE) << "status " << wstatus;
    EXPECT_EQ(Contents(err), "");
  }
}

// Whether strace can trace a program here (it needs ptrace, which a container may withhold).
bool StraceWorks() {
  return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// The converter pid started under a tracer: the tracer's only child, once it has one.
pid_t TracedChild(pid_t tracer) {
  std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                         "/children");
  pid_t child = 0;
  return children >> child ? child : 0;
}

// Whether pid now waits to enter system call `number` with `value` as its argument `arg` (from
// 1), as /proc shows a task the tracer holds: the number, then the arguments in hex.
bool WaitsToEnter(pid_t pid, long number, int arg, uint64_t value) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string field;
  if (!(syscall >> field) || field != std::to_string(number)) return false;
  for (int i = 0; i < arg; ++i)
    if (!(syscall >> field)) return false;
  return std::strtoull(field.c_str(), nullptr, 16) == value;
}

TEST_F(Interrupted, ATagChangedOnDiskWhileItIsReadIsAFileErrorAndWritesNothing) {
  // strace holds the converter where it takes in the tag, until the test has changed the file:
  // at the mapping of the tag, or, with the mapping refused as some file systems refuse it, at
  // the read that takes a tag this small in one go for the size it found.
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const Bytes good = SharedRunsTag(16, 40000, 2000);
  const auto page = uint64_t(::sysconf(_SC_PAGESIZE));
  const std::filesystem::path tag = dir_ / "t.scenario_structure_bsp", obj = dir_ / "t.obj",
                              err = dir_ / "stderr";
  // The leak checker cannot run under a tracer; the rest of the sanitizer can.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string untraced_leaks =
      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
  const struct {
    const char* what;
    std::vector<std::string> strace;
    long number;
    int arg;
    uint64_t value;
  } ways[] = {
      {"mapped",
       {"-e", "trace=mmap", "-e", "inject=mmap:delay_enter=2000000:when=1"},
       SYS_mmap,
       2,
       (good.size() + page - 1) / page * page},
      {"read",
       {"-e", "trace=mmap,pread64", "-e", "inject=mmap:error=ENODEV:when=1", "-e",
        "inject=pread64:delay_enter=2000000:when=1"},
       SYS_pread64,
       3,
       good.size()},
  };
  const struct {
    const char* what;
    std::function<void()> change;
    const char* reason;
  } cases[] = {
      {"truncated", [&] { std::filesystem::resize_file(tag, 1000); }, "shrank"},
      {"emptied", [&] { std::filesystem::resize_file(tag, 0); }, "shrank"},
      {"grown", [&] { std::ofstream(tag, std::ios::app) << std::string(1 << 20, '\xFF'); },
       "changed"},
      // The same size, its first bytes written again as they were: only the time tells.
      {"rewritten",
       [&] {
         std::fstream f(tag, std::ios::in | std::ios::out | std::ios::binary);
         f.write(reinterpret_cast<const char*>(good.data()), 4096);
       },
       "changed"},
  };
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.what) + ", " + c.what);
      WriteBytes(tag, good);
      std::vector<std::string> argv = {"strace", "-f",           "-qq", "-o",        "/dev/null",
                                       "-E",     untraced_leaks, "-P",  tag.string()};
      argv.insert(argv.end(), way.strace.begin(), way.strace.end());
      argv.insert(argv.end(), {VELLUMAR_CONVERT, "-o", obj.string(), tag.string()});
      const pid_t tracer = StartProgram(argv, (dir_ / "stdout").string(), err.string());
      ASSERT_GT(tracer, 0);
      bool held = false;
      for (int tries = 0; tries < 10000 && !held; ++tries) {
        const pid_t converter = TracedChild(tracer);
        held = converter && WaitsToEnter(converter, way.number, way.arg, way.value);
        if (!held) ::usleep(1000);
      }
      EXPECT_TRUE(held) << "the converter never waited where it takes in the tag";
      c.change();
      int wstatus = 0;
      ASSERT_EQ(::waitpid(tracer, &wstatus, 0), tracer);
      ASSERT_TRUE(WIFEXITED(wstatus)) << "status " << wstatus << ": " << Contents(err);
      EXPECT_EQ(WEXITSTATUS(wstatus), 1) << Contents(err);
      EXPECT_NE(Contents(err).find("error 75: Cannot read " + tag.string() + ": the file " +
                                   c.reason + " while being read"),
                std::string::npos)
          << Contents(err);
      EXPECT_FALSE(std::filesystem::exists(obj));
    }
  }
}

TEST_F(Interrupted, AFileSizeLimitIsAFileErrorAndLeavesNothing) {
  const std::filesystem::path tag = dir_ / "medium.scenario_structure_bsp";
  WriteBytes(tag, SharedRunsTag(16, 40000, 2000));
  std::ofstream(dir_ / "mesh.obj") << "old obj";
  const std::filesystem::path out = dir_ / "out";
  std::filesystem::create_directory(out);
  const std::map<std::string, std::string> before = FolderContents(dir_);
  const std::string limit = "--fsize=1048576";
  // A file stops short of its end; so does standard output, after its first megabyte.
  struct Case {
    std::vector<std::string> args;
    std::string stdout_path, message;
  } cases[] = {
      {{"-o", (dir_ / "mesh.obj").string()}, "", "Cannot write " + (dir_ / "mesh.obj").string()},
      {{"--mtl", "-o", (dir_ / "mesh.obj").string()},
       "",
       "Cannot write " + (dir_ / "mesh.obj").string()},
      {{"-o", "-"}, (out / "piped").string(), "Cannot write standard output"},
      {{"-o", (dir_ / "mesh.gltf").string()}, "", "Cannot write " + (dir_ / "mesh.bin").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {"prlimit", limit, VELLUMAR_CONVERT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(tag.string());
    const ProgramRun r = RunProgram(argv, out, c.stdout_path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error 75: " + c.message + ": " + std::strerror(EFBIG)), std::string::npos)
        << r.err;
    EXPECT_EQ(FolderContents(dir_), before);
  }
  EXPECT_EQ(std::filesystem::file_size(out / "piped"), uintmax_t(1) << 20);
}

// ---- How the output reaches its name.

using SavePath = ScratchTest;

// The start of a command line that runs a program under strace with `options`. A sanitized
// build's leak check cannot run under ptrace, so it is left out there.
std::vector<std::string> Traced(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// What a command prints, or nullopt when it fails.
std::optional<std::string> Output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  return ::pclose(p) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

std::string Quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// The OBJ with its library, and the .gltf with its .bin, go the same way.
TEST_F(SavePath, EachPairIsReplacedAsOneWhateverIsRefusedOrArrives) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const std::filesystem::path tag = dir_ / "t.scenario_structure_bsp";
  WriteBytes(tag, Build(tagbuilder::Triangle()));
  const struct {
    std::vector<std::string> options;
    std::string file, companion;
  } pairs[] = {{{"--mtl"}, "mesh.obj", "mesh.mtl"}, {{}, "mesh.gltf", "mesh.bin"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.file);
    const std::filesystem::path obj = dir_ / pair.file, mtl = dir_ / pair.companion;
    std::vector<std::string> convert = {VELLUMAR_CONVERT};
    convert.insert(convert.end(), pair.options.begin(), pair.options.end());
    convert.insert(convert.end(), {"-o", obj.string(), tag.string()});
    ASSERT_EQ(RunProgram(convert, dir_).status, 0);
    const std::map<std::string, std::string> fresh = {{pair.companion, Contents(mtl)},
                                                      {pair.file, Contents(obj)},
                                                      {"t.scenario_structure_bsp", ""}};

    // The renames, in order: a second link to the old companion, the companion, the file; without
    // the link, the old companion is renamed away first.
    struct Case {
      std::string what;
      std::vector<std::string> inject;
      bool old_library;
      int status, signal;
      bool replaced;
    } cases[] = {
        {"nothing in the way", {}, true, 0, 0, true},
        {"the companion's rename refused", {"renameat:error=EPERM:when=1"}, true, 1, 0, false},
        {"the file's rename refused", {"renameat:error=EPERM:when=2"}, true, 1, 0, false},
        {"the file's rename refused, no old companion",
         {"renameat:error=EPERM:when=2"},
         false,
         1,
         0,
         false},
        {"no second link", {"linkat:error=EPERM"}, true, 0, 0, true},
        {"no second link, the file's rename refused",
         {"linkat:error=EPERM", "renameat:error=EXDEV:when=3"},
         true,
         1,
         0,
         false},
        // A signal during the renames waits until both files are in place.
        {"SIGTERM at the companion's rename",
         {"renameat:signal=SIGTERM:when=1"},
         true,
         -1,
         SIGTERM,
         true},
        {"SIGINT at the file's rename", {"renameat:signal=SIGINT:when=2"}, true, -1, SIGINT, true},
        {"SIGHUP at the link", {"linkat:signal=SIGHUP"}, true, -1, SIGHUP, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove(mtl);
      std::ofstream(obj) << "old file";
      if (c.old_library) std::ofstream(mtl) << "old companion";
      std::filesystem::remove(dir_ / "stdout");
      std::filesystem::remove(dir_ / "stderr");
      const std::filesystem::path out = dir_ / "out";
      std::filesystem::create_directory(out);
      std::map<std::string, std::string> before = FolderContents(dir_);
      std::vector<std::string> argv = Traced({"-o", "/dev/null", "-e", "trace=renameat,linkat"});
      for (const std::string& i : c.inject) argv.insert(argv.end(), {"-e", "inject=" + i});
      argv.insert(argv.end(), convert.begin(), convert.end());
      const ProgramRun r = RunProgram(argv, out);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.signal, c.signal) << r.err;
      std::map<std::string, std::string> after = FolderContents(dir_);
      after.erase("out");
      before.erase("out");
      after["t.scenario_structure_bsp"] = before["t.scenario_structure_bsp"] = "";
      EXPECT_EQ(after, c.replaced ? fresh : before);
      std::filesystem::remove_all(out);
    }
    std::filesystem::remove(obj);
    std::filesystem::remove(mtl);
  }
}

TEST_F(SavePath, AnOutputThatIsATagOfTheRunIsRefusedBeforeAnythingIsWritten) {
  const Bytes tag = Build(tagbuilder::Triangle());
  Tag damaged_tag = tagbuilder::Triangle();
  Bytes damaged = Build(damaged_tag);
  damaged.resize(100);
  for (const char* folder : {"a", "b", "out"}) std::filesystem::create_directory(dir_ / folder);
  const auto at = [&](const char* name) { return (dir_ / name).string(); };

  struct Case {
    std::string what;
    std::map<std::string, Bytes> files;  // what the folder holds first
    std::vector<std::string> args;
    std::vector<std::string> messages;
    std::vector<std::string> written;  // the new files
  } cases[] = {
      {"a tag named as the next tag's output",
       {{"two.tag", tag}, {"two.obj", tag}},
       {at("two.tag"), at("two.obj")},
       {at("two.tag") + ": error 75: Cannot write " + at("two.obj") +
            ": it is another tag being converted",
        at("two.obj") + ": error 75: Cannot write " + at("two.obj") +
            ": it is the tag being converted"},
       {}},
      {"the same the other way round",
       {{"two.tag", tag}, {"two.obj", tag}},
       {at("two.obj"), at("two.tag")},
       {"Cannot write " + at("two.obj") + ": it is the tag being converted",
        "Cannot write " + at("two.obj") + ": it is another tag being converted"},
       {}},
      {"a tag in the output folder",
       {{"a/k.tag", tag}, {"out/k.obj", tag}},
       {"-o", at("out/"), at("a/k.tag"), at("out/k.obj")},
       {at("a/k.tag") + ": error 75: Cannot write " + at("out/k.obj") +
        ": it is another tag being converted"},
       {}},
      {"a tag named as another's library",
       {{"m.tag", tag}, {"m.mtl", tag}},
       {"--mtl", at("m.tag"), at("m.mtl")},
       {at("m.tag") + ": error 75: Cannot write " + at("m.mtl") +
            ": it is another tag being converted",
        at("m.mtl") + ": error 75: Cannot write " + at("m.mtl") +
            ": it is the tag being converted"},
       {}},
      // A failed tag wrote nothing, so the next one of its name still may.
      {"after a failed tag of the same name",
       {{"a/x.tag", damaged}, {"b/x.tag", tag}},
       {"--glb", "-o", at("out/"), at("a/x.tag"), at("b/x.tag")},
       {at("a/x.tag") + ": error 9"},
       {"out/x.glb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, bytes] : c.files) WriteBytes(dir_ / name, bytes);
    std::vector<std::string> argv = {VELLUMAR_CONVERT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun r = RunProgram(argv, dir_ / "out");
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& m : c.messages)
      EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    for (const auto& [name, bytes] : c.files)
      EXPECT_EQ(Contents(dir_ / name), std::string(bytes.begin(), bytes.end())) << name;
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) all.push_back(e.path().lexically_relative(dir_).string());
    std::vector<std::string> expected = {"out/stderr", "out/stdout"};
    for (const auto& f : c.files) expected.push_back(f.first);
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    for (const std::string& f : c.written) {
      // The node is named after the tag's file, so the tag is loaded from its own.
      if (f.ends_with(".glb")) {
        EXPECT_TRUE(Contents(dir_ / f) == BuildGlb(LoadBspFile(dir_ / "b/x.tag"), {}).ToString());
      }
    }
    for (const std::string& f : all) std::filesystem::remove(dir_ / f);
  }
}

TEST_F(SavePath, AReplacedFileKeepsItsAclAndExtendedAttributes) {
  if (!Output("command -v setfacl && command -v getfattr")) GTEST_SKIP() << "no acl or attr tools";
  const std::filesystem::path tag = dir_ / "t.scenario_structure_bsp", obj = dir_ / "mesh.obj";
  WriteBytes(tag, Build(tagbuilder::Triangle()));
  const std::string text = Convert(Build(tagbuilder::Triangle()), {}).text.value().ToString();
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string acl = "getfacl -c -p " + Quoted(obj) + " 2>/dev/null";
  const std::string attrs = "getfattr -d -m - --absolute-names " + Quoted(obj) + " 2>/dev/null";
  struct Case {
    std::string what, setup;
    bool unprivileged = false;
  } cases[] = {
      // With a mask of rw-, the owning group's own r-- would become rw- if only the mode came
      // back, and the named user would lose its write access.
      {"an ACL whose mask is wider than the group",
       "setfacl -m u:nobody:rw-,g::r--,m::rw- " + Quoted(obj)},
      {"named users and groups", "setfacl -m u:nobody:r--,g:nogroup:rw-,o::--- " + Quoted(obj)},
      {"user attributes", "setfattr -n user.origin -v hand-edited " + Quoted(obj) +
                              " && setfattr -n user.empty " + Quoted(obj)},
      {"both, replaced by a user the ACL lets write",
       "setfacl -m u:nobody:rw- " + Quoted(obj) + " && setfattr -n user.origin -v x " + Quoted(obj),
       true},
      // The temporary inherits the folder's default ACL; the file it replaces had none, and
      // nobody must not gain access to it, nor the group lose its write.
      {"no ACL, in a folder whose default ACL lets nobody write",
       "chmod 660 " + Quoted(obj) + " && setfacl -d -m u:nobody:rw " + Quoted(dir_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(obj);
    std::ofstream(obj) << "old obj";
    ASSERT_EQ(::chmod(obj.c_str(), 0640), 0);
    if (std::system(c.setup.c_str()) != 0) GTEST_SKIP() << "the file system takes no " << c.what;
    const std::optional<std::string> acl_before = Output(acl), attrs_before = Output(attrs);
    ASSERT_TRUE(acl_before && attrs_before);
    if (c.unprivileged && ::geteuid() != 0) continue;
    std::vector<std::string> argv = {VELLUMAR_CONVERT, "-o", obj.string(), tag.string()};
    if (c.unprivileged)
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directory(out);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    const ProgramRun r = RunProgram(argv, out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Contents(obj), text);
    // Replaced by another user, the file is that user's: the ACL's owner entry is its.
    EXPECT_EQ(Output(acl), acl_before);
    EXPECT_EQ(Output(attrs), attrs_before);
    std::filesystem::remove_all(out);
  }
  // A new file takes what the folder gives it, its default ACL too.
  std::filesystem::remove(obj);
  const ProgramRun r = RunProgram({VELLUMAR_CONVERT, "-o", obj.string(), tag.string()}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Output(acl).value_or("").find("user:nobody:rw-"), std::string::npos)
      << Output(acl).value_or("");
}

TEST_F(SavePath, EveryNameOfAStandardStreamIsWrittenAsTheStream) {
  const std::filesystem::path work = dir_ / "work", tag = work / "t.scenario_structure_bsp";
  std::filesystem::create_directory(work);
  WriteBytes(tag, Build(tagbuilder::Triangle()));
  const LoadedBsp bsp = LoadBspFile(tag);
  const std::string obj = BuildObjText(bsp, {}).ToString(), glb = BuildGlb(bsp, {}).ToString();
  const std::filesystem::path captured = dir_ / "captured";
  struct Case {
    std::string name;
    bool glb, piped, to_error;
  } cases[] = {
      {"/dev/stdout", false, false, false},    {"/dev/stdout", false, true, false},
      {"/dev/fd/1", false, false, false},      {"/dev/fd/1", true, true, false},
      {"/proc/self/fd/1", false, true, false}, {"/proc/self/fd/1", true, false, false},
      {"/dev/stderr", false, false, true},     {"/proc/self/fd/2", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.glb ? " --glb" : "") + (c.piped ? " into a pipe" : " into a file"));
    std::vector<std::string> convert = {VELLUMAR_CONVERT, "-o", c.name, tag.string()};
    if (c.glb) convert.insert(convert.begin() + 1, "--glb");
    // Into the file straight, or through cat into it.
    std::string command = "set -o pipefail; \"$@\" ";
    if (!c.piped) command += std::string(c.to_error ? "2>" : ">") + Quoted(captured);
    if (c.piped)
      command += std::string(c.to_error ? "2>&1 >/dev/null " : "") + "| cat >" + Quoted(captured);
    std::vector<std::string> argv = {"bash", "-c", command, "bash"};
    argv.insert(argv.end(), convert.begin(), convert.end());
    const ProgramRun r = RunProgram(argv, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contents(captured) == (c.glb ? glb : obj)) << Contents(captured).size();
    std::filesystem::remove(captured);
    EXPECT_EQ(Listing(work), std::vector<std::string>{"t.scenario_structure_bsp"});
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/stdout.obj"));
  EXPECT_FALSE(std::filesystem::exists("/dev/stdout.glb"));

  // A library cannot go with a stream, nor beside a device or a FIFO.
  const std::filesystem::path fifo = work / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name :
       {std::string("-"), std::string("/dev/stdout"), std::string("/dev/null"), fifo.string()}) {
    SCOPED_TRACE(name);
    const ProgramRun r = RunProgram({VELLUMAR_CONVERT, "--mtl", "-o", name, tag.string()}, dir_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--mtl writes a second file"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/null.mtl"));
  EXPECT_FALSE(std::filesystem::exists("/dev/stdout.mtl"));
  EXPECT_EQ(Listing(work), (std::vector<std::string>{"fifo", "t.scenario_structure_bsp"}));
}

// Where the rename could not replace the target, the refusal comes before a byte is written, so
// nothing is written for nothing; its message names the reason.
TEST_F(SavePath, ATargetTheRenameCouldNotReplaceIsRefusedBeforeAByteIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to set file attributes and to be nobody";
  const std::filesystem::path tag = dir_ / "t.scenario_structure_bsp";
  WriteBytes(tag, Build(tagbuilder::Triangle()));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::filesystem::path sticky = dir_ / "sticky", shut = dir_ / "shut",
                              plain = dir_ / "plain";
  for (const auto& [folder, mode] :
       {std::pair{sticky, 01777}, std::pair{shut, 0755}, std::pair{plain, 0777}}) {
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode_t(mode)), 0);
  }
  struct Case {
    std::string what;
    std::filesystem::path target;
    std::string attribute;  // given with chattr
    bool unprivileged;
    std::string reason;
    bool mtl = false;                   // converted with --mtl, over an old library
    std::filesystem::path locked = {};  // the file refused, when not the target
    bool mounted = false;               // another file mounted over the target
  } cases[] = {
      {"root's file, open to all, in a sticky folder", sticky / "mesh.obj", "", true,
       "it belongs to another user, in a folder where only a file's owner may replace it"},
      {"an append-only file", plain / "mesh.obj", "+a", false, "it is append-only"},
      {"an immutable file", plain / "mesh.obj", "+i", false, "it is immutable"},
      // Either file of a pair refused leaves the other untouched as well.
      {"an append-only OBJ with its library", plain / "mesh.obj", "+a", false, "it is append-only",
       true},
      {"an immutable library", plain / "mesh.obj", "+i", false, "it is immutable", true,
       plain / "mesh.mtl"},
      {"a file mounted over the target",
       plain / "mesh.obj",
       "",
       false,
       "it is a mount point",
       false,
       {},
       true},
      {"a folder this user may not write", shut / "mesh.obj", "", true,
       "Cannot create a file in " + shut.string() + ": " + std::strerror(EACCES)},
  };
  const bool traced = StraceWorks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path locked = c.locked.empty() ? c.target : c.locked;
    std::ofstream(c.target) << "old obj";
    ASSERT_EQ(::chmod(c.target.c_str(), 0666), 0);
    if (c.mtl) std::ofstream(plain / "mesh.mtl") << "old mtl";
    if (!c.attribute.empty() &&
        std::system(("chattr " + c.attribute + " " + Quoted(locked) + " 2>/dev/null").c_str()) != 0)
      continue;  // no such attributes on this file system, or no right to set them
    if (c.mounted) {
      std::string why;
      if (!EnterMountNamespace(&why)) continue;
      std::ofstream(dir_ / "mounted") << "old obj";
      ASSERT_EQ(::mount((dir_ / "mounted").c_str(), c.target.c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
      mounts_.push_back(c.target);
    }
    const std::map<std::string, std::string> before = FolderContents(c.target.parent_path());
    std::vector<std::string> argv = {VELLUMAR_CONVERT, "-o", c.target.string(), tag.string()};
    if (c.mtl) argv.insert(argv.begin() + 1, "--mtl");
    if (c.unprivileged)
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // The strace log shows whether anything was written to a file: the OBJ goes out by pwrite,
    // its library by writev, a message by write.
    const std::filesystem::path trace = dir_ / "trace";
    if (traced) {
      const std::vector<std::string> tracer =
          Traced({"-e", "trace=pwrite64,writev", "-o", trace.string()});
      argv.insert(argv.begin(), tracer.begin(), tracer.end());
    }
    const ProgramRun r = RunProgram(argv, dir_);
    if (!c.attribute.empty()) ::system(("chattr -ai " + Quoted(locked)).c_str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(
        r.err.find("error 75: " + (c.reason.starts_with("Cannot")
                                       ? c.reason
                                       : "Cannot write " + locked.string() + ": " + c.reason)),
        std::string::npos)
        << r.err;
    if (traced) {
      EXPECT_EQ(Contents(trace), "");
    }
    EXPECT_EQ(FolderContents(c.target.parent_path()), before);
    if (c.mounted) {
      ::umount2(c.target.c_str(), MNT_DETACH);
      mounts_.pop_back();
    }
    std::filesystem::remove(c.target);
    std::filesystem::remove(plain / "mesh.mtl");
  }
}

// The temporary is made and renamed through a handle on its folder, so a target whose path is
// just short of the system's limit is written, although the temporary's own path would pass it.
TEST_F(SavePath, ATargetOfAnyLengthTheSystemTakesIsWritten) {
  const std::filesystem::path tag = dir_ / "t.scenario_structure_bsp";
  WriteBytes(tag, Build(tagbuilder::Triangle()));
  const LoadedBsp bsp = LoadBspFile(tag);
  const std::string obj = BuildObjText(bsp, {}).ToString();
  struct Case {
    size_t length;  // of the target's path
    std::vector<std::string> options;
    std::string extension;
  } cases[] = {{4084, {}, ".obj"},
               {PATH_MAX - 1, {}, ".obj"},
               {4084, {"--mtl"}, ".obj"},
               {4084, {}, ".glb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + testing::PrintToString(c.options) + c.extension);
    std::filesystem::path folder = dir_;
    while (folder.string().size() + 1 + 200 + 1 + 10 < c.length) folder /= std::string(200, 'f');
    std::filesystem::create_directories(folder);
    const size_t left = c.length - folder.string().size() - 1;
    const std::filesystem::path target =
        folder / (std::string(left - c.extension.size(), 'n') + c.extension);
    ASSERT_EQ(target.string().size(), c.length);
    std::ofstream(target) << "old";
    std::vector<std::string> argv = {VELLUMAR_CONVERT, "-o", target.string(), tag.string()};
    argv.insert(argv.begin() + 1, c.options.begin(), c.options.end());
    const ProgramRun r = RunProgram(argv, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.extension == ".obj" && c.options.empty()) {
      EXPECT_TRUE(Contents(target) == obj);
    }
    if (c.extension == ".glb") {
      EXPECT_TRUE(Contents(target) == BuildGlb(bsp, {}).ToString());
    }
    const std::vector<std::string> listing = Listing(folder);
    EXPECT_EQ(listing.size(), c.options.empty() ? 1u : 2u);
    for (const std::string& name : listing) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    std::filesystem::remove_all(dir_ / std::string(200, 'f'));
  }
}

// ---- Where the converter writes.

using OutputNames = ScratchTest;

TEST_F(OutputNames, ADeviceOrFifoIsWrittenAsNamedAndAFolderTakesEachTag) {
  const std::filesystem::path a = dir_ / "a.scenario_structure_bsp", b = dir_ / "sub" / "b.tag";
  std::filesystem::create_directory(dir_ / "sub");
  const Bytes tag_a = Build(tagbuilder::Triangle());
  Tag two = tagbuilder::Triangle();
  two.sections.push_back({{Quad("second", 1)}, {}});
  const Bytes tag_b = Build(two);
  WriteBytes(a, tag_a);
  WriteBytes(b, tag_b);
  const std::string text_a = Convert(tag_a, {}).text.value().ToString();
  const std::string text_b = Convert(tag_b, {}).text.value().ToString();
  std::filesystem::create_directory(dir_ / "out");
  const std::filesystem::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // What a reader of the FIFO gets, read on a thread of its own while the converter writes.
  std::string from_fifo;
  std::thread reader([&] { from_fifo = Contents(fifo); });
  const ProgramRun to_fifo = RunProgram({VELLUMAR_CONVERT, "-o", fifo.string(), a.string()}, dir_);
  reader.join();
  EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
  EXPECT_EQ(from_fifo, text_a);
  // The GLB takes the FIFO in order as well.
  // The node is named after the tag's file, so the tags are loaded from theirs.
  const std::string glb_a = BuildGlb(LoadBspFile(a), {}).ToString();
  const std::string glb_b = BuildGlb(LoadBspFile(b), {}).ToString();
  std::thread glb_reader([&] { from_fifo = Contents(fifo); });
  const ProgramRun glb_to_fifo =
      RunProgram({VELLUMAR_CONVERT, "--glb", "-o", fifo.string(), a.string()}, dir_);
  glb_reader.join();
  EXPECT_EQ(glb_to_fifo.status, 0) << glb_to_fifo.err;
  EXPECT_TRUE(from_fifo == glb_a);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> written;  // in dir_/out
    std::string err;
  } cases[] = {
      {{"-o", "/dev/null", a.string()}, 0, {}, ""},
      {{"-o", (dir_ / "out").string(), a.string()}, 0, {{"a.obj", text_a}}, ""},
      {{"-o", (dir_ / "out/").string(), a.string(), b.string()},
       0,
       {{"a.obj", text_a}, {"b.obj", text_b}},
       ""},
      {{"-o", (dir_ / "missing/").string(), a.string()},
       1,
       {},
       "vellumar-convert: error 75: Cannot write into " + (dir_ / "missing/").string() + ": " +
           std::strerror(ENOENT) + "\n"},
      // Two tags of one name would meet in the folder: the second is refused.
      {{"-o", (dir_ / "out").string(), b.string(), (dir_ / "b.tag").string()},
       1,
       {{"b.obj", text_b}},
       "vellumar-convert: " + (dir_ / "b.tag").string() + ": error 75: Cannot write " +
           (dir_ / "out" / "b.obj").string() + ": another tag's output was written there"},
      // The GLB by the same rules.
      {{"--glb", "-o", "/dev/null", a.string()}, 0, {}, ""},
      {{"--glb", "-o", (dir_ / "out/").string(), a.string(), b.string()},
       0,
       {{"a.glb", glb_a}, {"b.glb", glb_b}},
       ""},
      {{"--glb", "-o", (dir_ / "out").string(), b.string(), (dir_ / "b.tag").string()},
       1,
       {{"b.glb", glb_b}},
       "vellumar-convert: " + (dir_ / "b.tag").string() + ": error 75: Cannot write " +
           (dir_ / "out" / "b.glb").string() + ": another tag's output was written there"},
  };
  WriteBytes(dir_ / "b.tag", Build(tagbuilder::Triangle()));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {VELLUMAR_CONVERT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun r = RunProgram(argv, dir_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(FolderContents(dir_ / "out"), c.written);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "out"))
      std::filesystem::remove(e.path());
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/null.obj"));
  EXPECT_FALSE(std::filesystem::exists("/dev/null.glb"));
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"a.scenario_structure_bsp", "b.tag", "fifo",
                                                     "out", "stderr", "stdout", "sub"}));
}

TEST_F(OutputNames, HelpAndVersionReportAStandardOutputThatFails) {
  struct Case {
    std::string out;
    int err;
  } cases[] = {{"/dev/full", ENOSPC}, {kClosedOutput, EBADF}};
  for (const Case& c : cases)
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(c.out + " " + option);
      const ProgramRun r = RunProgram({VELLUMAR_CONVERT, option}, dir_, c.out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "vellumar-convert: error 75: Cannot write standard output: " +
                           std::string(std::strerror(c.err)) + "\n");
    }
}

using FailingInput = ScratchTest;

TEST_F(FailingInput, EachInputThatCannotBeReadGivesItsFileError) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::filesystem::path locked = dir_ / "locked.scenario_structure_bsp";
  WriteBytes(locked, Build(tagbuilder::Triangle()));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const std::filesystem::path fifo = dir_ / "fifo.scenario_structure_bsp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    std::string what;
    std::filesystem::path path;
    int number;
    std::string reason;
  } cases[] = {
      {"a missing file", dir_ / "missing.scenario_structure_bsp", kErrFileNotFound, ""},
      {"a folder", dir_, kErrFileAccess, std::strerror(EISDIR)},
      {"a file without read permission", locked, kErrFileAccess, std::strerror(EACCES)},
      {"a FIFO without a writer", fifo, kErrFileAccess, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildError e = InChild([&] { LoadBspFile(c.path.string()); }, true);
    EXPECT_EQ(e.number, c.number) << e.description;
    EXPECT_NE(e.description.find(c.path.string()), std::string::npos) << e.description;
    EXPECT_NE(e.description.find(c.reason), std::string::npos) << e.description;
  }

  const ProgramRun r = RunProgram({VELLUMAR_CONVERT, (dir_ / "missing.tag").string()}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error 53: File not found: " + (dir_ / "missing.tag").string()),
            std::string::npos)
      << r.err;
}

TEST_F(FailingInput, ATagCutShortOnDiskWhileItConvertsGivesTheOutputOfOneStateOrAnError) {
  // A tag of a few megabytes, cut short at one of a few places and written back whole in place,
  // over and over, while the converter reads it. The bytes that stay never change, and the file
  // grows back a page at a time, so each conversion must give what converting one of the
  // prefixes the file passed through gives, or an error; never a crash.
  Tag t;
  Material m;
  m.name_text = "moving";
  for (int i = 0; i < 60000; ++i)
    m.vertices.push_back({float(i) / 3, float(i % 97), -2.5f, 0, 0, 1, float(i % 5), 0.5f});
  for (int i = 0; i + 2 < 60000; ++i)
    m.faces.push_back({uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)});
  t.sections.push_back({{m}, {}});
  const Bytes bytes = Build(t);
  // Cut at page boundaries: a read that races a cut within a page may see that page's zeros,
  // which the converter refuses if it sees the file change, but cannot always see.
  const auto page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t cuts[] = {bytes.size() / 3 / page * page, bytes.size() / 2 / page * page,
                         (bytes.size() - 1) / page * page};
  const std::filesystem::path tag = dir_ / "moving.scenario_structure_bsp";
  WriteBytes(tag, bytes);
  // The states the file passes through: whole, each cut, each page boundary it grows back by.
  std::vector<size_t> states = {bytes.size()};
  for (size_t size = cuts[0]; size < bytes.size(); size += page) states.push_back(size);
  const testsupport::TempDir elsewhere("vellumar-states");

  for (const char* extension : {".obj", ".glb"}) {
    SCOPED_TRACE(extension);
    const std::filesystem::path out = dir_ / (std::string("out") + extension);
    // What a state converts to, when it converts, under the tag's own name.
    const auto converted = [&](size_t size) -> std::optional<std::string> {
      const std::filesystem::path state = elsewhere.Path() / tag.filename();
      WriteBytes(state, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(size)));
      try {
        const LoadedBsp bsp = LoadBspFile(state);
        return std::string(extension) == ".obj" ? BuildObjText(bsp, {}).ToString()
                                                : BuildGlb(bsp, {}).ToString();
      } catch (const TagError&) {
        return std::nullopt;
      }
    };
    std::map<size_t, std::optional<std::string>> known;
    const auto from_one_state = [&](const std::string& output) {
      for (const size_t size : states) {
        auto [it, added] = known.try_emplace(size);
        if (added) it->second = converted(size);
        if (it->second == output) return true;
      }
      return false;
    };

    std::atomic<bool> stop{false};
    std::thread changer([&] {
      const int fd = ::open(tag.c_str(), O_WRONLY);
      for (size_t i = 0; !stop.load(); ++i) {
        const size_t cut = cuts[i % std::size(cuts)];
        if (::ftruncate(fd, off_t(cut)) != 0 ||
            ::pwrite(fd, bytes.data() + cut, bytes.size() - cut, off_t(cut)) < 0)
          break;
        // Whole for a moment, so that some conversions read it whole.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
    for (int run = 0; run < 20; ++run) {
      const ProgramRun r = RunProgram({VELLUMAR_CONVERT, "-o", out.string(), tag.string()}, dir_);
      if (r.status == 0) {
        EXPECT_TRUE(from_one_state(Contents(out)));
        std::filesystem::remove(out);
      } else {
        EXPECT_EQ(r.status, 1) << "a crash or a signal";
        EXPECT_NE(r.err.find(": error "), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
      }
    }
    stop = true;
    changer.join();
    EXPECT_EQ(Listing(dir_),
              (std::vector<std::string>{"moving.scenario_structure_bsp", "stderr", "stdout"}));
  }
}

// ---- Hostile names.

TEST(HostileNames, EachNameReadsBackAsOneGroupWithARealObjReader) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"shaders\\cr\rhere", "cr_here"},
      {"shaders\\lf\nhere", "lf_here"},
      {std::string("shaders\\nul\0here", 16), "nul_here"},
      {"shaders\\tab\there", "tab_here"},
      {"shaders\\high \x80\xA0\xE9\xFF", "high_\x80\xA0\xE9\xFF"},
      {"\r\n\t\r\n", "_____"},
      {"shaders\\", ""},
  };
  Tag t;
  for (const auto& n : names) t.sections.push_back({{Quad(n.first, 1)}, {}});
  const std::string text = BuildObjText(LoadBsp(TagBytes(Build(t))), {}).ToString();

  tinyobj::ObjReader reader;
  tinyobj::ObjReaderConfig config;
  config.triangulate = false;
  ASSERT_TRUE(reader.ParseFromString(text, "", config)) << reader.Error();
  const auto& shapes = reader.GetShapes();
  ASSERT_EQ(shapes.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(shapes[i].name, names[i].second) << "material " << i;
    EXPECT_EQ(shapes[i].mesh.num_face_vertices.size(), 2u) << "material " << i;
  }
  EXPECT_EQ(reader.GetAttrib().vertices.size(), 3 * 4 * names.size());
}

}  // namespace
}  // namespace vellumar
