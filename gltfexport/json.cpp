// The file's header and its JSON chunk: what the BIN chunk holds and how the engines are to read
// it, written by hand since it is small and its form is fixed.
#include <charconv>
#include <type_traits>

#include "codepage.h"
#include "compat.h"
#include "internal.h"

#ifndef VELLUMAR_VERSION
#error "VELLUMAR_VERSION names the version in the file's generator"
#endif

namespace vellumar::gltf {

namespace {

constexpr int kFloat = 5126;
constexpr int kUnsignedShort = 5123;
constexpr int kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;
constexpr int kTriangles = 4;

// UTF-8 text as a JSON string: quotes and backslashes escaped, control characters as \u00XX.
void PutString(std::string& json, std::string_view utf8) {
  json += '"';
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (b < 0x20) {
      json += "\\u00";
      json += "0123456789abcdef"[b >> 4];
      json += "0123456789abcdef"[b & 0xF];
    } else {
      json += c;
    }
  }
  json += '"';
}

// A file name as UTF-8: on Linux its bytes may be anything, and a byte that begins no valid
// sequence stands as U+FFFD.
std::string ValidUtf8(std::string_view bytes) {
  std::string text;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t length = b < 0x80                ? 1
                    : b >= 0xC2 && b < 0xE0 ? 2
                    : b >= 0xE0 && b < 0xF0 ? 3
                    : b >= 0xF0 && b < 0xF5 ? 4
                                            : 0;
    uint32_t code = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (size_t j = 1; j < length; ++j) {
      const auto next = i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0;
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
      length = 0;
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

template <typename Number>
void PutNumber(std::string& json, Number n) {
  char buf[32];
  const char* end;
  if constexpr (std::is_floating_point_v<Number>)
    end = FloatToChars(buf, buf + sizeof buf, n).ptr;
  else
    end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  json.append(std::string_view(buf, size_t(end - buf)));
}

// Writes JSON text with one comma rule: every value, a member or an element, is preceded by a
// comma unless it is the first in its object or array. Each emitter below writes one whole
// object (or array) through it and leaves it closed.
class Json {
 public:
  // "{" or "[", as the next value, or as the member `key` when one is given.
  void Open(char bracket, std::string_view key = {}) {
    Next(key);
    text_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    text_ += bracket;
    first_ = false;
  }
  void Member(std::string_view key, uint64_t n) {
    Next(key);
    PutNumber(text_, n);
  }
  // The shortest text that reads back as the same single, with no locale involved.
  void Member(std::string_view key, float v) {
    Next(key);
    PutNumber(text_, v);
  }
  void Member(std::string_view key, std::string_view utf8) {
    Next(key);
    PutString(text_, utf8);
  }
  void Element(uint64_t n) { Member({}, n); }
  void Element(float v) { Member({}, v); }

  std::string Take() { return std::move(text_); }

 private:
  void Next(std::string_view key) {
    if (!first_) text_ += ',';
    first_ = false;
    if (!key.empty()) {
      PutString(text_, key);
      text_ += ':';
    }
  }

  std::string text_;
  bool first_ = true;
};

void PutU32LE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i) & 0xFF);
}

// A file name as a relative URI reference: its bytes (UTF-8 where the system names files in
// UTF-16) with every byte outside the unreserved set percent-encoded, so that no reader takes a
// space, '#', '%' or ':' in it for the syntax of a URI.
std::string UriOf(std::string_view name) {
  std::string uri;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      uri += c;
    } else {
      uri += '%';
      uri += "0123456789ABCDEF"[b >> 4];
      uri += "0123456789ABCDEF"[b & 0xF];
    }
  }
  return uri;
}

// The node and mesh are named after the tag: its file name without the extension.
std::string SceneName(const LoadedBsp& bsp) {
  return ValidUtf8(PathText(bsp.Path.stem()));
}

void WriteVec3(Json& json, std::string_view key, const std::array<float, 3>& v) {
  json.Open('[', key);
  for (const float x : v) json.Element(x);
  json.Close(']');
}

void WriteAsset(Json& json) {
  json.Open('{', "asset");
  json.Member("generator", std::string_view("Vellumar " VELLUMAR_VERSION));
  json.Member("version", std::string_view("2.0"));
  json.Close('}');
}

void WriteScenes(Json& json) {
  json.Member("scene", uint64_t(0));
  json.Open('[', "scenes");
  json.Open('{');
  json.Open('[', "nodes");
  json.Element(uint64_t(0));
  json.Close(']');
  json.Close('}');
  json.Close(']');
}

// The one node, holding the mesh when the file has one.
void WriteNodes(Json& json, const std::string& name, bool mesh) {
  json.Open('[', "nodes");
  json.Open('{');
  if (!name.empty()) json.Member("name", name);
  if (mesh) json.Member("mesh", uint64_t(0));
  json.Close('}');
  json.Close(']');
}

// A primitive's accessors, one per buffer view, are numbered in the order of the data: positions,
// normals, texture coordinates, indices; `view` is its first.
void WritePrimitive(Json& json, const Primitive& p, uint64_t& view) {
  json.Open('{');
  json.Open('{', "attributes");
  json.Member("POSITION", view++);
  if (p.normals) json.Member("NORMAL", view++);
  if (p.texcoords) json.Member("TEXCOORD_0", view++);
  json.Close('}');
  json.Member("indices", view++);
  json.Member("material", uint64_t(p.material));
  json.Member("mode", uint64_t(kTriangles));
  json.Close('}');
}

// One mesh, with a primitive per material that has faces.
void WriteMeshes(Json& json, const std::string& name, const Layout& layout) {
  json.Open('[', "meshes");
  json.Open('{');
  if (!name.empty()) json.Member("name", name);
  json.Open('[', "primitives");
  uint64_t view = 0;
  for (const Primitive& p : layout.primitives) WritePrimitive(json, p, view);
  json.Close(']');
  json.Close('}');
  json.Close(']');
}

void WriteMaterial(Json& json, const std::string& material) {
  json.Open('{');
  json.Member("name", Windows1252Utf8(material));
  json.Open('{', "pbrMetallicRoughness");
  json.Open('[', "baseColorFactor");
  for (const int channel : MaterialColour(material)) json.Element(float(channel) / 1000.0f);
  json.Element(uint64_t(1));
  json.Close(']');
  json.Member("metallicFactor", uint64_t(0));
  json.Member("roughnessFactor", uint64_t(1));
  json.Close('}');
  json.Close('}');
}

void WriteAccessor(Json& json, uint64_t view, int component, uint64_t count, const char* type,
                   const std::array<float, 3>* min = nullptr,
                   const std::array<float, 3>* max = nullptr) {
  json.Open('{');
  json.Member("bufferView", view);
  json.Member("componentType", uint64_t(component));
  json.Member("count", count);
  json.Member("type", std::string_view(type));
  if (min) WriteVec3(json, "min", *min);
  if (max) WriteVec3(json, "max", *max);
  json.Close('}');
}

// In the order of the buffer views, one each.
void WriteAccessors(Json& json, const Layout& layout) {
  json.Open('[', "accessors");
  uint64_t view = 0;
  for (const Primitive& p : layout.primitives) {
    const auto vertices = uint64_t(p.mat.vertices);
    WriteAccessor(json, view++, kFloat, vertices, "VEC3", &p.min, &p.max);
    if (p.normals) WriteAccessor(json, view++, kFloat, vertices, "VEC3");
    if (p.texcoords) WriteAccessor(json, view++, kFloat, vertices, "VEC2");
    WriteAccessor(json, view++, p.wide ? kUnsignedInt : kUnsignedShort, uint64_t(p.mat.faces) * 3,
                  "SCALAR");
  }
  json.Close(']');
}

void WriteBufferView(Json& json, uint64_t at, uint64_t length, int target) {
  json.Open('{');
  json.Member("buffer", uint64_t(0));
  json.Member("byteOffset", at);
  json.Member("byteLength", length);
  json.Member("target", uint64_t(target));
  json.Close('}');
}

void WriteBufferViews(Json& json, const Layout& layout) {
  json.Open('[', "bufferViews");
  for (const Primitive& p : layout.primitives) {
    WriteBufferView(json, p.positions_at, p.normals_at - p.positions_at, kArrayBuffer);
    if (p.normals) WriteBufferView(json, p.normals_at, p.texcoords_at - p.normals_at, kArrayBuffer);
    if (p.texcoords)
      WriteBufferView(json, p.texcoords_at, p.indices_at - p.texcoords_at, kArrayBuffer);
    WriteBufferView(json, p.indices_at, uint64_t(p.mat.faces) * 3 * (p.wide ? 4 : 2),
                    kElementArrayBuffer);
  }
  json.Close(']');
}

// Without a uri the buffer is the GLB's BIN chunk.
void WriteBuffers(Json& json, const Layout& layout, std::string_view uri) {
  json.Open('[', "buffers");
  json.Open('{');
  if (!uri.empty()) json.Member("uri", uri);
  json.Member("byteLength", layout.bin_size);
  json.Close('}');
  json.Close(']');
}

std::string Describe(const LoadedBsp& bsp, const Layout& layout, std::string_view uri) {
  const std::string name = SceneName(bsp);
  const bool mesh = !layout.primitives.empty();
  Json json;
  json.Open('{');
  WriteAsset(json);
  WriteScenes(json);
  WriteNodes(json, name, mesh);
  if (mesh) {
    WriteMeshes(json, name, layout);
    json.Open('[', "materials");
    for (const std::string& material : layout.materials) WriteMaterial(json, material);
    json.Close(']');
    WriteAccessors(json, layout);
    WriteBufferViews(json, layout);
    WriteBuffers(json, layout, uri);
  }
  json.Close('}');
  return json.Take();
}

}  // namespace

std::string MakeJson(const LoadedBsp& bsp, const Layout& layout,
                     const std::filesystem::path& bin_name) {
  return Describe(bsp, layout, UriOf(PathText(bin_name)));
}

std::string MakeHead(const LoadedBsp& bsp, const Layout& layout) {
  std::string json = Describe(bsp, layout, {});
  json.resize((json.size() + 3) & ~size_t(3), ' ');
  const bool bin = layout.bin_size > 0;
  const uint64_t total = 12 + 8 + json.size() + (bin ? 8 + layout.bin_size : 0);
  CheckGlbSize(total, true);
  std::string head;
  head.reserve(12 + 8 + json.size() + 8);
  head += "glTF";
  PutU32LE(head, 2);
  PutU32LE(head, uint32_t(total));
  PutU32LE(head, uint32_t(json.size()));
  head += "JSON";
  head += json;
  if (bin) {
    PutU32LE(head, uint32_t(layout.bin_size));
    head.append("BIN\0", 4);
  }
  return head;
}

}  // namespace vellumar::gltf
