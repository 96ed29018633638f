# Reads the converter's GLB into numpy arrays that look into the file's bytes: one primitive per
# material, each with its own vertices, as the converter writes them.
import json
import struct

import numpy as np

COMPONENTS = {5121: np.uint8, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}
WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3}


class BadGlb(Exception):
    pass


def read(path):
    """Returns (materials, primitives): each material a (name, base colour) pair, each primitive a
    dict with "material" and the arrays "indices", "positions", and where present "normals" and
    "texcoords"; primitives is None when the file has no mesh (a tag without faces)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20 or data[:4] != b"glTF":
        raise BadGlb(f"{path} is no GLB")
    (json_length,) = struct.unpack_from("<I", data, 12)
    try:
        doc = json.loads(data[20:20 + json_length])
    except ValueError as e:
        raise BadGlb(f"{path}: its JSON does not parse: {e}") from None
    binary = memoryview(data)[20 + json_length + 8:]

    def accessor(i):
        a = doc["accessors"][i]
        view = doc["bufferViews"][a["bufferView"]]
        dtype = np.dtype(COMPONENTS[a["componentType"]])
        width = WIDTHS[a["type"]]
        if view.get("byteStride", dtype.itemsize * width) != dtype.itemsize * width:
            raise BadGlb(f"{path}: accessor {i} is interleaved")
        offset = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        values = np.frombuffer(binary, dtype, a["count"] * width, offset)
        return values.reshape(-1, width) if width > 1 else values

    materials = []
    for m in doc.get("materials", []):
        colour = m.get("pbrMetallicRoughness", {}).get("baseColorFactor", [1, 1, 1, 1])
        materials.append((m.get("name", f"Material_{len(materials)}"), colour))
    primitives = []
    try:
        for mesh in doc.get("meshes", []):
            for p in mesh["primitives"]:
                if p.get("mode", 4) != 4 or "indices" not in p:
                    raise BadGlb(f"{path}: a primitive is not indexed triangles")
                attributes = p["attributes"]
                if p.get("material") is not None and not 0 <= p["material"] < len(materials):
                    raise BadGlb(f"{path}: a primitive names no material of the file")
                primitive = {"material": p.get("material"), "indices": accessor(p["indices"]),
                             "positions": accessor(attributes["POSITION"])}
                for key, name in (("normals", "NORMAL"), ("texcoords", "TEXCOORD_0")):
                    if name in attributes:
                        primitive[key] = accessor(attributes[name])
                if primitive["indices"].size and \
                        primitive["indices"].max() >= len(primitive["positions"]):
                    raise BadGlb(f"{path}: an index is beyond its primitive's vertices")
                primitives.append(primitive)
    except (KeyError, IndexError, TypeError, ValueError) as e:
        raise BadGlb(f"{path}: its layout is not the converter's ({e!r})") from None
    return materials, primitives if doc.get("meshes") else None
