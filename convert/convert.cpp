#include "convert.h"

#include "gltfexport.h"
#include "objexport.h"

namespace vellumar {

namespace {

constexpr FormatRow kFormats[] = {
    {ExportFormat::kObj, "obj", ".obj", ".mtl", "Wavefront Object", "*.obj*"},
    {ExportFormat::kGlb, "glb", ".glb", "", "glTF Binary", "*.glb"},
    {ExportFormat::kGltf, "gltf", ".gltf", ".bin", "glTF", "*.gltf"},
};

}  // namespace

std::span<const FormatRow> Formats() {
  return kFormats;
}

const FormatRow& RowOf(ExportFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return row;
  return kFormats[0];
}

std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name) {
  for (const FormatRow& row : kFormats)
    if (EndsInExtension(name.native(), row.extension)) return row.format;
  return std::nullopt;
}

std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format) {
  return WithExtension(chosen, RowOf(format).extension);
}

std::filesystem::path OutputBesideTag(std::filesystem::path tag, ExportFormat format) {
  return tag.replace_extension(std::filesystem::path(RowOf(format).extension));
}

std::filesystem::path CompanionFileName(const std::filesystem::path& output, ExportFormat format,
                                        bool mtl) {
  switch (format) {
    case ExportFormat::kGltf:
      return GltfBinFileName(output);
    case ExportFormat::kObj:
      if (mtl) return output.parent_path() / MtlFileName(output);
      break;
    case ExportFormat::kGlb:
      break;
  }
  return {};
}

namespace {

void ExportToFile(const LoadedBsp& bsp, const ExportOptions& options,
                  const std::filesystem::path& path, const SectionProgress& progress) {
  switch (options.Format) {
    case ExportFormat::kGlb:
      return ExportGlbFile(bsp, options, path, progress);
    case ExportFormat::kGltf:
      return ExportGltfFiles(bsp, options, path, progress);
    case ExportFormat::kObj:
      break;
  }
  ExportObjFile(bsp, options, path, progress);
}

void ExportToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd, const std::string& name,
                const SectionProgress& progress) {
  switch (options.Format) {
    case ExportFormat::kGlb:
      return ExportGlbToFd(bsp, options, fd, name, progress);
    case ExportFormat::kGltf:
      throw TagError(kErrFileAccess, "Cannot write " + name +
                                         ": a glTF's buffer file goes beside it, which " + name +
                                         " has not");
    case ExportFormat::kObj:
      break;
  }
  if (!options.MaterialLibrary.empty())
    throw TagError(kErrFileAccess, "Cannot write " + name +
                                       ": the material library goes beside the OBJ, which " + name +
                                       " has not");
  ExportObjToFd(bsp, options, fd, name, progress);
}

void ExportToMemory(const LoadedBsp& bsp, const ExportOptions& options, HeldExport& held,
                    const SectionProgress& progress) {
  held.output_name = OutputBesideTag(bsp.Path.filename(), options.Format);
  held.companion_name =
      CompanionFileName(held.output_name, options.Format, !options.MaterialLibrary.empty());
  held.has_companion = !held.companion_name.empty();
  switch (options.Format) {
    case ExportFormat::kGlb: {
      GlbBytes glb = BuildGlb(bsp, options, progress);
      held.output = glb.Pieces();
      held.texts.push_back(std::move(glb.Head));
      held.output.front() = held.texts.back();
      held.storage.push_back(std::move(glb.Bin.storage));
      return;
    }
    case ExportFormat::kGltf: {
      GlbBytes gltf = BuildGltf(bsp, options, held.companion_name, progress);
      held.texts.push_back(std::move(gltf.Head));
      held.output = {held.texts.back()};
      held.companion = std::move(gltf.Bin.pieces);
      held.storage.push_back(std::move(gltf.Bin.storage));
      return;
    }
    case ExportFormat::kObj:
      break;
  }
  ObjText obj = BuildObjText(bsp, options, progress);
  held.output = std::move(obj.Pieces);
  for (PageBuffer& buffer : obj.Storage) held.storage.push_back(std::move(buffer));
  if (held.has_companion) {
    held.texts.push_back(BuildMtlText(bsp));
    held.companion = {held.texts.back()};
  }
}

}  // namespace

void Export(const LoadedBsp& bsp, const ExportOptions& options, bool mtl,
            const ExportTarget& target, const SectionProgress& progress) {
  ExportOptions format = options;
  format.MaterialLibrary.clear();
  if (mtl && options.Format == ExportFormat::kObj) {
    format.MaterialLibrary =
        MtlFileName(target.kind == ExportTarget::Kind::kFile
                        ? target.path
                        : OutputBesideTag(bsp.Path.filename(), ExportFormat::kObj));
  }
  switch (target.kind) {
    case ExportTarget::Kind::kFile:
      return ExportToFile(bsp, format, target.path, progress);
    case ExportTarget::Kind::kDescriptor:
      return ExportToFd(bsp, format, target.fd, target.name, progress);
    case ExportTarget::Kind::kMemory:
      return ExportToMemory(bsp, format, *target.held, progress);
  }
}

}  // namespace vellumar
