#include "convert.h"

#include <type_traits>
#include <utility>

#include "gltfexport.h"
#include "internal.h"
#include "objexport.h"
#include "records.h"

namespace vellumar {

namespace {

constexpr FormatRow kFormats[] = {
    {ExportFormat::kObj, "obj", ".obj", ".mtl", "Wavefront Object", "*.obj*"},
    {ExportFormat::kGlb, "glb", ".glb", "", "glTF Binary", "*.glb"},
    {ExportFormat::kGltf, "gltf", ".gltf", ".bin", "glTF", "*.gltf"},
};

// Whether a file name ends in `extension` (lower case ASCII, such as ".obj") in any mix of cases.
// Compared in the system's own characters, so that no name is changed by a conversion.
bool EndsInExtension(const std::filesystem::path::string_type& name, std::string_view extension) {
  using Char = std::filesystem::path::value_type;
  if (name.size() < extension.size()) return false;
  auto c = name.end() - std::ptrdiff_t(extension.size());
  for (const char e : extension) {
    Char n = *c++;
    if (n >= 'A' && n <= 'Z') n = Char(n - 'A' + 'a');
    if (n != Char(e)) return false;
  }
  return true;
}

// The file name of `file` without the format's extension, if it ends in it.
std::filesystem::path::string_type WithoutExtension(const std::filesystem::path& file,
                                                    std::string_view extension) {
  std::filesystem::path::string_type name = file.filename().native();
  if (EndsInExtension(name, extension)) name.resize(name.size() - extension.size());
  return name;
}

const FormatRow& RowOf(ExportFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return row;
  return kFormats[0];
}

}  // namespace

std::span<const FormatRow> Formats() {
  return kFormats;
}

std::optional<ExportFormat> FormatOfName(const std::filesystem::path& name) {
  for (const FormatRow& row : kFormats)
    if (EndsInExtension(name.native(), row.extension)) return row.format;
  return std::nullopt;
}

std::filesystem::path OutputFileName(const std::filesystem::path& chosen, ExportFormat format) {
  const std::string_view extension = RowOf(format).extension;
  if (EndsInExtension(chosen.native(), extension)) return chosen;
  std::filesystem::path name = chosen;
  return name += extension;
}

std::filesystem::path OutputBesideTag(std::filesystem::path tag, ExportFormat format) {
  return tag.replace_extension(std::filesystem::path(RowOf(format).extension));
}

std::filesystem::path MtlFileName(const std::filesystem::path& obj) {
  using Char = std::filesystem::path::value_type;
  const FormatRow& row = RowOf(ExportFormat::kObj);
  std::filesystem::path::string_type name = WithoutExtension(obj, row.extension);
  // Blender and assimp take the rest of a mtllib line as one name, tinyobjloader splits it at
  // spaces and takes backslashes as escapes, and a line break would end it.
  for (Char& c : name)
    if (std::make_unsigned_t<Char>(c) <= ' ' || c == '\\') c = '_';
  return std::filesystem::path(name) += row.companion;
}

std::filesystem::path GltfBinFileName(const std::filesystem::path& gltf) {
  const FormatRow& row = RowOf(ExportFormat::kGltf);
  return gltf.parent_path() /
         (std::filesystem::path(WithoutExtension(gltf, row.extension)) += row.companion);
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

OutputDescription Describe(const LoadedBsp& bsp, const ExportOptions& options,
                           Destination destination, const std::filesystem::path& companion,
                           unsigned threads) {
  switch (options.Format) {
    case ExportFormat::kGlb:
      return DescribeGlb(bsp, options, destination, {}, threads);
    case ExportFormat::kGltf:
      return DescribeGlb(bsp, options, destination, companion.filename(), threads);
    case ExportFormat::kObj:
      break;
  }
  return DescribeObj(bsp, options, destination, threads);
}

namespace {

void ExportToMemory(const LoadedBsp& bsp, const ExportOptions& options, HeldExport& held,
                    const SectionProgress& progress, unsigned threads) {
  held.output_name = OutputBesideTag(bsp.Path.filename(), options.Format);
  held.companion_name =
      CompanionFileName(held.output_name, options.Format, !options.MaterialLibrary.empty());
  OutputDescription d = Describe(bsp, options, Destination::kBuffer, held.companion_name, threads);
  GuardMemory(d.what, [&](uint64_t& need) {
    need = d.need;
    HeldOutput chunks =
        WriteChunksToBuffer(d.plan, d.write, progress, *d.workers, d.side_by_side, d.buffer_size);
    held.storage.push_back(std::move(chunks.storage));
    std::vector<std::string_view>& with_chunks = d.chunks_apart ? held.companion : held.output;
    if (!d.head.empty()) {
      held.texts.push_back(std::move(d.head));
      held.output.push_back(held.texts.back());
    }
    with_chunks.insert(with_chunks.end(), chunks.pieces.begin(), chunks.pieces.end());
    if (!held.companion_name.empty() && !d.chunks_apart) {
      held.texts.push_back(std::move(d.companion_text));
      held.companion.push_back(held.texts.back());
    }
  });
}

}  // namespace

void Export(const LoadedBsp& bsp, const ExportOptions& options, bool mtl,
            const ExportTarget& target, const SectionProgress& progress, unsigned threads) {
  ExportOptions format = options;
  format.MaterialLibrary.clear();
  if (mtl && options.Format == ExportFormat::kObj)
    format.MaterialLibrary =
        MtlFileName(target.kind == ExportTarget::Kind::kFile
                        ? target.path
                        : OutputBesideTag(bsp.Path.filename(), ExportFormat::kObj));
  switch (target.kind) {
    case ExportTarget::Kind::kFile:
    case ExportTarget::Kind::kDescriptor:
      return target.write(bsp, format, target, mtl, progress, threads);
    case ExportTarget::Kind::kMemory:
      return ExportToMemory(bsp, format, *target.held, progress, threads);
  }
}

void CheckRecords(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress) {
  GuardMemory("the check of the tag's values", [&](uint64_t&) {
    ForEachMaterial(bsp, [&](const Material& mat) { CheckMaterialInFile(bsp, mat, options); });
    CheckVertexValues(bsp, options, progress);
  });
}

}  // namespace vellumar
