// The OBJ export's public calls: each checks its plan for where the text goes, then passes its
// chunks to the shared writer.
#include "objexport.h"

#include <optional>

#include "internal.h"

namespace vellumar {

using detail::CheckedPlan;
using detail::CheckPlan;
using detail::PlanItems;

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

ObjText BuildObjText(const LoadedBsp& bsp, const ExportOptions& options,
                     const SectionProgress& progress) {
  return GuardMemory("the OBJ text", [&](uint64_t& need) {
    const CheckedPlan checked = CheckPlan(bsp, options, Destination::kBuffer);
    need = checked.need;
    return detail::WriteToBuffer(bsp, options, progress, checked);
  });
}

namespace {

ChunkWriter Writer(const LoadedBsp& bsp, const ExportOptions& options,
                   const detail::PlanItems& items) {
  return [&](const Chunk& c, char* out) { return detail::WriteChunk(bsp, options, items, c, out); };
}

}  // namespace

ObjText detail::WriteToBuffer(const LoadedBsp& bsp, const ExportOptions& options,
                              const SectionProgress& progress, const CheckedPlan& checked) {
  PlanItems items;
  const Plan plan = MakePlan(bsp, options, checked, items);
  Workers workers(checked.threads, "the OBJ text");
  HeldOutput held = WriteChunksToBuffer(plan, Writer(bsp, options, items), progress, workers,
                                        checked.side_by_side, checked.buffer_size);
  ObjText text;
  text.Pieces = std::move(held.pieces);
  text.Storage.push_back(std::move(held.storage));
  return text;
}

void detail::WriteInOrder(const LoadedBsp& bsp, const ExportOptions& options,
                          const SectionProgress& progress, const CheckedPlan& checked,
                          SafeSave* file, const StreamSink& sink) {
  PlanItems items;
  const Plan plan = MakePlan(bsp, options, checked, items);
  Workers workers(checked.threads, "the OBJ text");
  if (file)
    WriteChunksToFile(plan, Writer(bsp, options, items), progress, workers, *file, 0);
  else
    WriteChunksToStream(plan, Writer(bsp, options, items), progress, workers, sink);
}

std::filesystem::path ObjFileName(const std::filesystem::path& chosen) {
  return WithExtension(chosen, ".obj");
}

void WriteObjFile(const std::filesystem::path& path, const ObjText& text) {
  SafeSave file(path);
  file.Write(text.Pieces);
  file.Commit();
}

void ExportObjFile(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& path, const SectionProgress& progress) {
  GuardMemory("the OBJ text", [&](uint64_t& need) {
    // The OBJ's temporary file comes first: a target that cannot be written is refused before
    // the library is touched. Whether the target takes the text in place decides how the plan
    // is checked, once.
    SafeSave file(path);
    const CheckedPlan checked =
        CheckPlan(bsp, options, file.InPlace() ? Destination::kStream : Destination::kFile);
    need = checked.need;
    std::optional<SafeSave> library;
    if (!options.MaterialLibrary.empty()) {
      library.emplace(path.parent_path() / options.MaterialLibrary);
      const std::string text = BuildMtlText(bsp);
      const std::string_view piece = text;
      library->Write({&piece, 1});
    }
    if (file.InPlace()) {
      // A device or FIFO takes the text in order only; every value was checked with the plan,
      // so nothing but a write fails from here. Its reader may look for the library as soon as
      // the first line arrives.
      if (library) library->Commit();
      detail::WriteInOrder(bsp, options, progress, checked, nullptr,
                           [&file](std::string_view bytes) {
                             file.Write({&bytes, 1});
                           });
    } else {
      // A tag can describe far more text than any disk holds; that is known before a byte is
      // written, and the disk is not filled for nothing.
      CheckFreeSpace(file, checked.size.least, "the OBJ text needs at least");
      // The least the text takes, so that none of the room goes unused.
      file.Reserve(checked.size.least);
      detail::WriteInOrder(bsp, options, progress, checked, &file, {});
    }
    // Nothing made of a tag that changed on disk meanwhile is put in place.
    bsp.Bytes.CheckUnchanged();
    // The OBJ and its library are put in place as one, the library first, so that the OBJ
    // never names one that is not there.
    if (library && !file.InPlace())
      file.CommitWith(*library);
    else
      file.Commit();
  });
}

void CheckObjText(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress) {
  GuardMemory("the OBJ text",
              [&](uint64_t&) { CheckPlan(bsp, options, Destination::kStream, progress); });
}

void ExportObjToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd,
                   const std::string& name, const SectionProgress& progress) {
  GuardMemory("the OBJ text", [&](uint64_t& need) {
    const CheckedPlan checked = CheckPlan(bsp, options, Destination::kStream);
    need = checked.need;
    detail::WriteInOrder(bsp, options, progress, checked, nullptr, [&](std::string_view bytes) {
      WritePieces(fd, {&bytes, 1}, name);
    });
    // Too late to take the text back, but not to say it may be wrong.
    bsp.Bytes.CheckUnchanged();
  });
}

}  // namespace vellumar
