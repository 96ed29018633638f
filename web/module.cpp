// The core as the page and node see it: a C interface that vellumar.mjs calls. It holds one tag
// and one result at a time; every call that can fail returns the error number (0 for none) and
// keeps the description for vellumar_error.
#include <emscripten/emscripten.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "codepage.h"
#include "gltfexport.h"
#include "objexport.h"
#include "platform.h"

namespace {

struct Held {
  vellumar::FileContents incoming;  // the tag's bytes as the page copies them in
  std::optional<vellumar::LoadedBsp> bsp;
  std::vector<std::string> names;  // UTF-8, as the window's list shows them
  // The last conversion: its pieces in file order and what they point into.
  std::vector<std::string_view> pieces;
  std::optional<vellumar::ObjText> obj;
  std::optional<vellumar::GlbBytes> glb;
  std::string mtl, mtl_name;
  std::string error;
};

Held held;

// Shows the bar moving from JavaScript, which forwards it to the page.
EM_JS(void, report_progress, (int done, int total), {
  if (Module.onProgress) Module.onProgress(done, total);
});

void DropResult() {
  held.pieces.clear();
  held.obj.reset();
  held.glb.reset();
  held.mtl.clear();
  held.mtl_name.clear();
}

template <typename Step>
int Run(Step step) {
  try {
    step();
    return 0;
  } catch (const vellumar::TagError& e) {
    held.error = e.Description();
    return e.Number();
  } catch (const std::bad_alloc&) {
    held.error = "Out of memory";
    return vellumar::kErrOutOfMemory;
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

// Converts the loaded tag as vellumar-convert does with the same options: a GLB, or an OBJ with
// or without its material library, named as the converter names it beside the OBJ. `name` is
// the tag's file name, which the GLB's node and the OBJ's library follow.
EMSCRIPTEN_KEEPALIVE int vellumar_convert(int glb, int normals, int texcoords, int mtl,
                                          const char* name) {
  DropResult();
  return Run([&] {
    held.bsp->Path = std::filesystem::path(name).filename();
    const vellumar::LoadedBsp& bsp = *held.bsp;
    const vellumar::SectionProgress progress = [&](int32_t section) {
      report_progress(section, bsp.SectionCount);
    };
    vellumar::ExportOptions options{
        .Normals = normals != 0,
        .TexCoords = texcoords != 0,
        .Format = glb ? vellumar::ExportFormat::kGlb : vellumar::ExportFormat::kObj};
    if (glb) {
      held.glb = vellumar::BuildGlb(bsp, options, progress);
      held.pieces = held.glb->Pieces();
    } else {
      if (mtl) {
        std::filesystem::path obj = bsp.Path;
        options.MaterialLibrary = vellumar::MtlFileName(obj.replace_extension(".obj"));
        held.mtl = vellumar::BuildMtlText(bsp);
        held.mtl_name = vellumar::PathText(options.MaterialLibrary);
      }
      held.obj = vellumar::BuildObjText(bsp, options, progress);
      held.pieces = held.obj->Pieces;
    }
    report_progress(bsp.SectionCount, bsp.SectionCount);
  });
}

EMSCRIPTEN_KEEPALIVE int vellumar_piece_count() {
  return int(held.pieces.size());
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_piece_data(int i) {
  return held.pieces[size_t(i)].data();
}

EMSCRIPTEN_KEEPALIVE size_t vellumar_piece_size(int i) {
  return held.pieces[size_t(i)].size();
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_mtl_text() {
  return held.mtl.data();
}

EMSCRIPTEN_KEEPALIVE size_t vellumar_mtl_size() {
  return held.mtl.size();
}

EMSCRIPTEN_KEEPALIVE const char* vellumar_mtl_name() {
  return held.mtl_name.c_str();
}

// Gives back the memory of the last result once the caller has copied it out.
EMSCRIPTEN_KEEPALIVE void vellumar_drop_result() {
  DropResult();
}

}  // extern "C"
