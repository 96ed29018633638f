// The file's header and its JSON chunk: what the BIN chunk holds and how the engines are to read
// it, written by hand since it is small and its form is fixed.
#include <charconv>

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

// The shortest text that reads back as the same single, with no locale involved.
void PutFloat(std::string& json, float v) {
  char buf[32];
  json.append(buf, FloatToChars(buf, buf + sizeof buf, v).ptr);
}

void PutUInt(std::string& json, uint64_t n) {
  char buf[24];
  json.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

template <typename... Parts>
void Put(std::string& json, const Parts&... parts) {
  auto one = [&](const auto& part) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>)
      PutUInt(json, uint64_t(part));
    else
      json += part;
  };
  (one(parts), ...);
}

void PutVec3(std::string& json, const std::array<float, 3>& v) {
  json += '[';
  for (size_t i = 0; i < 3; ++i) {
    if (i) json += ',';
    PutFloat(json, v[i]);
  }
  json += ']';
}

void PutU32LE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i) & 0xFF);
}

// The node and mesh are named after the tag: its file name without the extension.
std::string SceneName(const LoadedBsp& bsp) {
  return ValidUtf8(PathText(bsp.Path.stem()));
}

// One primitive per material with faces; its accessors, one per buffer view, are numbered in the
// order of the data: positions, normals, texture coordinates, indices.
void PutPrimitives(std::string& json, const Layout& layout) {
  json += R"("primitives":[)";
  size_t view = 0;
  for (size_t i = 0; i < layout.primitives.size(); ++i) {
    const Primitive& p = layout.primitives[i];
    if (i) json += ',';
    Put(json, R"({"attributes":{"POSITION":)", view++);
    if (p.normals) Put(json, R"(,"NORMAL":)", view++);
    if (p.texcoords) Put(json, R"(,"TEXCOORD_0":)", view++);
    Put(json, R"(},"indices":)", view++, R"(,"material":)", p.material, R"(,"mode":)", kTriangles,
        "}");
  }
}

void PutMaterials(std::string& json, const Layout& layout) {
  json += R"(]}],"materials":[)";
  for (size_t i = 0; i < layout.materials.size(); ++i) {
    const std::string& material = layout.materials[i];
    if (i) json += ',';
    json += R"({"name":)";
    PutString(json, Windows1252Utf8(material));
    json += R"(,"pbrMetallicRoughness":{"baseColorFactor":[)";
    for (const int channel : MaterialColour(material)) {
      PutFloat(json, float(channel) / 1000.0f);
      json += ',';
    }
    json += R"(1],"metallicFactor":0,"roughnessFactor":1}})";
  }
}

void PutAccessors(std::string& json, const Layout& layout) {
  json += R"(],"accessors":[)";
  size_t view = 0;
  auto accessor = [&](int component, uint64_t count, const char* type) {
    if (json.back() == '}') json += ',';
    Put(json, R"({"bufferView":)", view++, R"(,"componentType":)", component, R"(,"count":)", count,
        R"(,"type":")", type, "\"");
  };
  for (const Primitive& p : layout.primitives) {
    accessor(kFloat, uint64_t(p.vertices), "VEC3");
    json += R"(,"min":)";
    PutVec3(json, p.min);
    json += R"(,"max":)";
    PutVec3(json, p.max);
    json += '}';
    if (p.normals) {
      accessor(kFloat, uint64_t(p.vertices), "VEC3");
      json += '}';
    }
    if (p.texcoords) {
      accessor(kFloat, uint64_t(p.vertices), "VEC2");
      json += '}';
    }
    accessor(p.wide ? kUnsignedInt : kUnsignedShort, uint64_t(p.faces) * 3, "SCALAR");
    json += '}';
  }
}

void PutBufferViews(std::string& json, const Layout& layout) {
  json += R"(],"bufferViews":[)";
  auto buffer_view = [&](uint64_t at, uint64_t length, int target) {
    if (json.back() == '}') json += ',';
    Put(json, R"({"buffer":0,"byteOffset":)", at, R"(,"byteLength":)", length, R"(,"target":)",
        target, "}");
  };
  for (const Primitive& p : layout.primitives) {
    buffer_view(p.positions_at, p.normals_at - p.positions_at, kArrayBuffer);
    if (p.normals) buffer_view(p.normals_at, p.texcoords_at - p.normals_at, kArrayBuffer);
    if (p.texcoords) buffer_view(p.texcoords_at, p.indices_at - p.texcoords_at, kArrayBuffer);
    buffer_view(p.indices_at, uint64_t(p.faces) * 3 * (p.wide ? 4 : 2), kElementArrayBuffer);
  }
}

std::string MakeJson(const LoadedBsp& bsp, const Layout& layout) {
  std::string json;
  Put(json, R"({"asset":{"generator":"Vellumar )", VELLUMAR_VERSION,
      R"(","version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{)");
  const std::string name = SceneName(bsp);
  if (!name.empty()) {
    json += R"("name":)";
    PutString(json, name);
    if (!layout.primitives.empty()) json += ',';
  }
  if (layout.primitives.empty()) {
    json += "}]}";
    return json;
  }
  json += R"("mesh":0}],"meshes":[{)";
  if (!name.empty()) {
    json += R"("name":)";
    PutString(json, name);
    json += ',';
  }
  PutPrimitives(json, layout);
  PutMaterials(json, layout);
  PutAccessors(json, layout);
  PutBufferViews(json, layout);
  Put(json, R"(],"buffers":[{"byteLength":)", layout.bin_size, "}]}");
  return json;
}

}  // namespace

std::string MakeHead(const LoadedBsp& bsp, const Layout& layout) {
  std::string json = MakeJson(bsp, layout);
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
