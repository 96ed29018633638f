// The export's public calls: each checks its plan for where the text goes, then hands it to the
// writer.
#include "objexport.h"

#include <new>

#include "internal.h"

namespace vellumar {

using detail::CheckedPlan;
using detail::CheckPlan;
using detail::Destination;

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
  uint64_t need = 0;
  try {
    const CheckedPlan checked = CheckPlan(bsp, options, Destination::kBuffer);
    need = checked.need;
    return detail::WriteToBuffer(bsp, options, progress, checked);
  } catch (const std::bad_alloc&) {
    detail::ThrowOutOfMemory(need);
  }
}

std::filesystem::path ObjFileName(const std::filesystem::path& chosen) {
  // Compared in the system's own characters, so that no name is changed by a conversion.
  using Char = std::filesystem::path::value_type;
  const auto& name = chosen.native();
  auto tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
  for (Char& c : tail)
    if (c >= 'A' && c <= 'Z') c = Char(c - 'A' + 'a');
  const Char obj[] = {'.', 'o', 'b', 'j', 0};
  if (tail == obj) return chosen;
  return std::filesystem::path(name + obj);
}

void WriteObjFile(const std::filesystem::path& path, const ObjText& text) {
  SafeSave file(path);
  file.Write(text.Pieces);
  file.Commit();
}

void ExportObjFile(const LoadedBsp& bsp, const ObjOptions& options,
                   const std::filesystem::path& path, const ObjProgress& progress) {
  uint64_t need = 0;
  try {
    const CheckedPlan checked = CheckPlan(bsp, options, Destination::kFile);
    need = checked.need;
    SafeSave file(path);
    if (file.InPlace()) {
      // A device or FIFO takes the text in order only, so it is built whole first.
      file.Write(BuildObjText(bsp, options, progress).Pieces);
    } else {
      // A tag can describe far more text than any disk holds; that is known before a byte is
      // written, and the disk is not filled for nothing.
      const uint64_t free = file.FreeSpace();
      if (checked.size.least > free)
        throw TagError(kErrFileAccess, "Cannot write " + file.Name() +
                                           ": the OBJ text needs at least " +
                                           MegabytesText(checked.size.least) + ", but only " +
                                           MegabytesText(free) + " are free on its disk");
      detail::WriteToFile(bsp, options, progress, checked, file);
    }
    file.Commit();
  } catch (const std::bad_alloc&) {
    detail::ThrowOutOfMemory(need);
  }
}

void WriteObjToFd(int fd, const ObjText& text, const std::string& name) {
  WritePieces(fd, text.Pieces, name);
}

}  // namespace vellumar
