// The core as the page and node see it: a C interface that vellumar.mjs calls. It holds one tag
// and one result at a time; every call that can fail returns the error number (0 for none) and
// keeps the description for vellumar_error.
#include <emscripten/emscripten.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "codepage.h"
#include "convert.h"
#include "platform.h"

namespace {

struct Held {
  vellumar::FileContents incoming;  // the tag's bytes as the page copies them in
  std::optional<vellumar::LoadedBsp> bsp;
  std::vector<std::string> names;  // UTF-8, as the window's list shows them
  // The last conversion: its files' pieces in file order, what they point into, and their names.
  vellumar::HeldExport result;
  std::string names_text[2];
  std::string formats;  // the table of formats as JSON, made once
  std::string error;
};

Held held;

// Shows the bar moving from JavaScript, which forwards it to the page.
EM_JS(void, report_progress, (int done, int total), {
  if (Module.onProgress) Module.onProgress(done, total);
});

void DropResult() {
  held.result = {};
  held.names_text[0].clear();
  held.names_text[1].clear();
}

// The output (0) or its companion (1) of the last conversion.
const std::vector<std::string_view>& Pieces(int file) {
  return file == 0 ? held.result.output : held.result.companion;
}

// Nothing a call throws may reach the WebAssembly runtime, or the module would take no next call.
template <typename Step>
int Run(Step step) {
  try {
    step();
    return 0;
  } catch (...) {
    return vellumar::CaughtError(held.error);
  }
}

}  // namespace

extern "C" {

// Room for a tag of `size` bytes, which the caller fills before vellumar_load; null when there
// is no memory for it (vellumar_error says so). Drops the tag held before. The size comes as
// JavaScript's number, a double: a size_t would take 4 GB or more modulo 2^32, as a small size.
EMSCRIPTEN_KEEPALIVE uint8_t* vellumar_tag_buffer(double size) {
  DropResult();
  held.bsp.reset();
  held.names.clear();
  held.incoming = {};
  const int error = Run([&] {
    // The file and the zero byte beyond it, as ReadWholeFile leaves it, must have 32-bit
    // addresses; a bigger one is refused before anything is allocated.
    if (!(size >= 0 && size < double(SIZE_MAX)))
      throw vellumar::TagError(
          vellumar::kErrOutOfMemory,
          "Out of memory: loading the file needs " +
              vellumar::MegabytesText(size >= 0 && size < 0x1p64 ? uint64_t(size) : UINT64_MAX) +
              ", more than a WebAssembly module can address");
    const auto n = size_t(size);
    held.incoming.Data = vellumar::AllocatePages(n + 1, "loading the file");
    held.incoming.Data[n] = 0;
    held.incoming.Size = n;
  });
  return error ? nullptr : held.incoming.Data.get();
}

// Loads the tag in the buffer.
EMSCRIPTEN_KEEPALIVE int vellumar_load() {
  return Run([&] {
    vellumar::LoadedBsp bsp = vellumar::LoadBsp(vellumar::TagBytes(std::move(held.incoming)));
    for (const std::string& raw : bsp.MaterialName)
      held.names.push_back(vellumar::Windows1252Utf8(raw));
    held.bsp = std::move(bsp);
  });
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_error() {
  return held.error.c_str();
}

EMSCRIPTEN_KEEPALIVE int vellumar_material_count() {
  return int(held.names.size());
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_material_name(int i) {
  return held.names[size_t(i)].c_str();
}

// The formats as JSON, in the order the page offers them: [{"id": "obj", "extension": ".obj",
// "companion": ".mtl", "label": "Wavefront Object"}, ...], companion null for none.
EMSCRIPTEN_KEEPALIVE const char* vellumar_formats() {
  if (held.formats.empty()) {
    // Every field is plain ASCII without quotes or backslashes.
    const auto text = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    for (const vellumar::FormatRow& row : vellumar::Formats()) {
      held.formats += held.formats.empty() ? "[" : ",";
      held.formats += "{\"id\":" + text(row.id) + ",\"extension\":" + text(row.extension) +
                      ",\"companion\":" + (row.companion.empty() ? "null" : text(row.companion)) +
                      ",\"label\":" + text(row.label) + "}";
    }
    held.formats += "]";
  }
  return held.formats.c_str();
}

// Converts the loaded tag as vellumar-convert does with the same options: the format whose id
// `format` is, an OBJ with or without its material library, named as the converter names them
// from `name`, the tag's file name, which the GLB's node and the OBJ's library follow too.
EMSCRIPTEN_KEEPALIVE int vellumar_convert(const char* format, int normals, int texcoords, int mtl,
                                          const char* name) {
  DropResult();
  return Run([&] {
    held.bsp->Path = std::filesystem::path(name).filename();
    const vellumar::LoadedBsp& bsp = *held.bsp;
    const vellumar::SectionProgress progress = [&](int32_t section) {
      report_progress(section, bsp.SectionCount);
    };
    vellumar::ExportOptions options{.Normals = normals != 0, .TexCoords = texcoords != 0};
    for (const vellumar::FormatRow& row : vellumar::Formats())
      if (row.id == format) options.Format = row.format;
    vellumar::Export(bsp, options, mtl != 0, vellumar::ExportTarget::Memory(held.result), progress);
    held.names_text[0] = vellumar::PathText(held.result.output_name);
    held.names_text[1] = vellumar::PathText(held.result.companion_name);
    report_progress(bsp.SectionCount, bsp.SectionCount);
  });
}

// The last result's output (file 0) and companion (file 1): its pieces, and its name, null for a
// companion there is none of.
EMSCRIPTEN_KEEPALIVE int vellumar_piece_count(int file) {
  return int(Pieces(file).size());
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_piece_data(int file, int i) {
  return Pieces(file)[size_t(i)].data();
}

EMSCRIPTEN_KEEPALIVE size_t vellumar_piece_size(int file, int i) {
  return Pieces(file)[size_t(i)].size();
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_file_name(int file) {
  if (file == 1 && held.result.companion_name.empty()) return nullptr;
  return held.names_text[file].c_str();
}

// Gives back the memory of the last result once the caller has copied it out.
EMSCRIPTEN_KEEPALIVE void vellumar_drop_result() {
  DropResult();
}

}  // extern "C"
