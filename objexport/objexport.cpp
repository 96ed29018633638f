#include "objexport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <random>

#include "numtext.h"

namespace vellumar {

namespace {

constexpr int64_t kVertexRecordSize = 56;
constexpr int64_t kFaceRecordSize = 6;

// The longest lines a vertex record and a face record can give.
constexpr uint64_t kMaxPositionLine = 2 + 3 * kMaxFloatText + 2 + 2;  // "v x y z\r\n"
constexpr uint64_t kMaxNormalLine = 3 + 3 * kMaxFloatText + 2 + 2;    // "vn x y z\r\n"
constexpr uint64_t kMaxTexLine = 3 + 2 * kMaxFloatText + 1 + 2;       // "vt u v\r\n"

uint64_t MaxFaceLine(uint64_t max_number) {
  uint64_t digits = 1;
  while (max_number >= 10) max_number /= 10, ++digits;
  return 2 + 3 * (3 * digits + 2) + 2 + 2;  // "f a/a/a b/b/b c/c/c\r\n"
}

// A name as it may stand in a message: bytes outside printable ASCII are shown as \xHH.
std::string Printable(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c >= 32 && c < 127) {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct MaterialRef {
  int32_t section;
  int32_t k;
  size_t running;
};

std::string MaterialWords(const LoadedBsp& bsp, const MaterialRef& m) {
  return "material " + std::to_string(m.running) + " \"" + Printable(bsp.MaterialName[m.running]) +
         "\" (number " + std::to_string(m.k) + " of section " + std::to_string(m.section) + ")";
}

// One float field of a vertex record, in the order the export reads them.
struct VertexField {
  int offset;
  const char* name;
};
constexpr VertexField kPositionFields[] = {{0, "position x"}, {4, "position y"}, {8, "position z"}};
constexpr VertexField kNormalFields[] = {{12, "normal x"}, {16, "normal y"}, {20, "normal z"}};
constexpr VertexField kTexFields[] = {{48, "texture u"}, {52, "texture v"}};

std::vector<VertexField> FieldsRead(const ObjOptions& options) {
  std::vector<VertexField> f(std::begin(kPositionFields), std::end(kPositionFields));
  if (options.Normals) f.insert(f.end(), std::begin(kNormalFields), std::end(kNormalFields));
  if (options.TexCoords) f.insert(f.end(), std::begin(kTexFields), std::end(kTexFields));
  return f;
}

// Throws the error of the first vertex or face read of the material that would leave the file,
// so that building can read every record unchecked.
void CheckMaterialInFile(const LoadedBsp& bsp, const MaterialRef& m,
                         const std::vector<VertexField>& fields) {
  const TagBytes& b = bsp.Bytes;
  const int64_t last = int64_t(b.size()) - 1;
  const size_t s = size_t(m.section), k = size_t(m.k);

  const int64_t vertices = bsp.VertexCount[s][k];
  const int64_t vo = bsp.VertexDataOffset[s][k];
  const int64_t reach = fields.back().offset + 3;  // last byte a record's reads touch
  if (vertices > 0 && vo + kVertexRecordSize * (vertices - 1) + reach > last) {
    const int64_t first_bad =
        vo + reach > last ? 0 : (last - vo - reach) / kVertexRecordSize + 1;
    for (const VertexField& f : fields) {
      const int64_t at = vo + kVertexRecordSize * first_bad + f.offset;
      std::string what = std::string("the ") + f.name + " of vertex " + std::to_string(first_bad) +
                         " of " + MaterialWords(bsp, m);
      CheckReadable(b, at, 4, what.c_str());
    }
  }

  const int64_t faces = bsp.FaceDataBytes[s][k] / kFaceRecordSize;
  const int64_t fo = bsp.FaceDataOffset[s][k];
  // Corners are read from record offset 4 down to 0, so offset 4 is the first to leave the file.
  if (faces > 0 && fo + kFaceRecordSize * (faces - 1) + 5 > last) {
    const int64_t first_bad = fo + 5 > last ? 0 : (last - fo - 5) / kFaceRecordSize + 1;
    std::string what =
        "face " + std::to_string(first_bad) + " of " + MaterialWords(bsp, m);
    CheckReadable(b, fo + kFaceRecordSize * first_bad + 4, 2, what.c_str());
  }
}

// The memory the process can still take: what the system has available and, under an
// address-space limit, what is left of it.
uint64_t AvailableMemory() {
  uint64_t available = UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb;
  while (meminfo >> key >> kb) {
    if (key == "MemAvailable:") {
      available = kb * 1024;
      break;
    }
    meminfo.ignore(INT_MAX, '\n');
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    uint64_t used = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    uint64_t left = lim.rlim_cur > used ? lim.rlim_cur - used : 0;
    available = std::min(available, left);
  }
  return available;
}

std::string Megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

char* Put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Reads one float of a record already known to lie in the file.
struct FloatReader {
  const LoadedBsp& bsp;
  const MaterialRef& m;
  int64_t record_offset;
  int64_t record;

  [[noreturn]] void Fail(const VertexField& f, uint32_t bits) const {
    std::string what = std::string("the ") + f.name + " of vertex " + std::to_string(record) +
                       " of " + MaterialWords(bsp, m);
    ThrowFloatOverflow(bits, record_offset + f.offset, what.c_str());
  }

  float operator()(const VertexField& f) const {
    uint32_t bits = LoadU32LE(bsp.Bytes.data() + record_offset + f.offset);
    if ((bits & 0x7F800000u) == 0x7F800000u) Fail(f, bits);
    return std::bit_cast<float>(bits);
  }
};

char* WriteFloats(char* out, const char* head, const VertexField* fields, int n,
                  const FloatReader& read, bool scale) {
  out = Put(out, head);
  for (int i = 0; i < n; ++i) {
    float v = read(fields[i]);
    if (scale) {
      v *= 100.0f;  // rounded to single, as the file's numbers are singles
      if (std::isinf(v)) {
        std::string what = std::string("the ") + fields[i].name + " of vertex " +
                           std::to_string(read.record) + " of " + MaterialWords(read.bsp, read.m);
        const int64_t at = read.record_offset + fields[i].offset;
        throw TagError(kErrOverflow,
                       "Overflow: " + what + " at offset " + std::to_string(at) +
                           " is too large to be scaled by 100 as a single",
                       at);
      }
    }
    if (i) *out++ = ' ';
    out = WriteFloatText(out, v);
  }
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace

size_t ObjText::Size() const {
  size_t n = 0;
  for (std::string_view p : Pieces) n += p.size();
  return n;
}

std::string ObjText::ToString() const {
  std::string s;
  s.reserve(Size());
  for (std::string_view p : Pieces) s += p;
  return s;
}

ObjText BuildObjText(const LoadedBsp& bsp, const ObjOptions& options, const ObjProgress& progress) {
  const std::vector<VertexField> fields = FieldsRead(options);

  // Every record read must lie in the file, and the text must fit in memory, before a byte of it
  // is built.
  uint64_t total_vertices = 0;
  uint64_t bound = 0;
  const uint64_t vertex_bound = kMaxPositionLine + (options.Normals ? kMaxNormalLine : 0) +
                                (options.TexCoords ? kMaxTexLine : 0);
  {
    size_t running = 0;
    for (int32_t s = 0; s < bsp.SectionCount; ++s) {
      for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
        MaterialRef m{s, k, running};
        CheckMaterialInFile(bsp, m, fields);
        const uint64_t vertices = uint64_t(bsp.VertexCount[size_t(s)][size_t(k)]);
        const uint64_t faces = uint64_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize);
        bound += 4 + bsp.MaterialName[running].size() + vertices * vertex_bound +
                 faces * MaxFaceLine(total_vertices + 65536);
        total_vertices += vertices;
        if (total_vertices > uint64_t(INT32_MAX))
          throw TagError(kErrOverflow,
                         "Overflow: up to " + MaterialWords(bsp, m) +
                             " the tag holds more than 2147483647 vertices, more than an OBJ "
                             "file can number");
      }
    }
  }
  const uint64_t available = AvailableMemory();
  if (bound > available)
    throw TagError(kErrOutOfMemory, "Out of memory: the OBJ text may need up to " +
                                        Megabytes(bound) + ", but only " + Megabytes(available) +
                                        " are available");

  ObjText text;
  try {
    text.Storage.push_back(std::make_unique_for_overwrite<char[]>(size_t(bound)));
  } catch (const std::bad_alloc&) {
    throw TagError(kErrOutOfMemory, "Out of memory: the OBJ text may need up to " +
                                        Megabytes(bound) + ", which could not be allocated");
  }
  char* const begin = text.Storage.back().get();
  char* out = begin;
  const uint8_t* const data = bsp.Bytes.data();

  int64_t vertex_base = 0;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    if (progress) progress(s);
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const MaterialRef m{s, k, running};
      const std::string& name = bsp.MaterialName[running];
      out = Put(out, "g ");
      out = Put(out, name);
      out = Put(out, "\r\n");

      const int64_t vertices = bsp.VertexCount[size_t(s)][size_t(k)];
      const int64_t vo = bsp.VertexDataOffset[size_t(s)][size_t(k)];
      for (int64_t i = 0; i < vertices; ++i) {
        FloatReader read{bsp, m, vo + kVertexRecordSize * i, i};
        out = WriteFloats(out, "v ", kPositionFields, 3, read, true);
        if (options.Normals) out = WriteFloats(out, "vn ", kNormalFields, 3, read, false);
        if (options.TexCoords) out = WriteFloats(out, "vt ", kTexFields, 2, read, false);
      }

      const int64_t faces = bsp.FaceDataBytes[size_t(s)][size_t(k)] / kFaceRecordSize;
      const uint8_t* f = data + bsp.FaceDataOffset[size_t(s)][size_t(k)];
      for (int64_t i = 0; i < faces; ++i, f += kFaceRecordSize) {
        out = Put(out, "f");
        for (int corner : {4, 2, 0}) {
          const uint32_t n = uint32_t((f[corner] << 8 | f[corner + 1]) + 1 + vertex_base);
          char digits[kMaxUIntText];
          const size_t len = size_t(WriteUInt(digits, n) - digits);
          *out++ = ' ';
          out = Put(out, {digits, len});
          *out++ = '/';
          out = Put(out, {digits, len});
          *out++ = '/';
          out = Put(out, {digits, len});
        }
        out = Put(out, "\r\n");
      }
      vertex_base += vertices;
    }
  }
  text.Pieces.emplace_back(begin, size_t(out - begin));
  return text;
}

std::string ObjFileName(std::string_view chosen) {
  std::string name(chosen);
  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (tail != ".obj") name += ".obj";
  return name;
}

static TagError WriteError(const std::string& path, int err) {
  return TagError(kErrFileAccess, "Cannot write " + path + ": " + std::strerror(err));
}

static void WriteAll(int fd, const ObjText& text, const std::string& name) {
  for (std::string_view piece : text.Pieces) {
    const char* p = piece.data();
    size_t left = piece.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw WriteError(name, errno);
      p += n;
      left -= size_t(n);
    }
  }
}

void WriteObjToFd(int fd, const ObjText& text, const std::string& name) {
  WriteAll(fd, text, name);
}

void WriteObjFile(const std::string& path, const ObjText& text) {
  // An existing target keeps its permission bits; one that forbids writing is refused as an
  // ordinary write would refuse it, also for root, since the rename would not ask.
  struct stat st {};
  mode_t mode = 0666;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) throw WriteError(path, EISDIR);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0)
      throw WriteError(path, EACCES);
    mode = st.st_mode & 07777;
  }

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + "." +
          std::to_string(rd()) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw WriteError(path, errno);
  }
  if (fd < 0) throw WriteError(path, EEXIST);

  try {
    WriteAll(fd, text, path);
    if (!exists) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) throw WriteError(path, errno);
    if (::close(fd) != 0) {
      fd = -1;
      throw WriteError(path, errno);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw WriteError(path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace vellumar
