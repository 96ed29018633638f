# Reads the converter's GLB into numpy arrays that look into the file's bytes: one primitive per
# material, each with its own vertices, as the converter writes them. Every length and offset the
# file gives is held against the bytes that remain before numpy looks at them, so that a damaged
# or crafted file is refused by name rather than read from a neighbour's bytes.
import json
import struct

import numpy as np

COMPONENTS = {5121: np.uint8, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}
WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3}
# The component types and the type each accessor of a primitive may have.
KINDS = {"indices": ((5121, 5123, 5125), "SCALAR"), "positions": ((5126,), "VEC3"),
         "normals": ((5126,), "VEC3"), "texcoords": ((5126,), "VEC2")}


class BadGlb(Exception):
    pass


def read(path):
    """Returns (materials, primitives): each material a (name, base colour) pair, each primitive a
    dict with "material" and the arrays "indices", "positions", and where present "normals" and
    "texcoords"; primitives is None when the file has no mesh (a tag without faces)."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return parse(data)
    except (KeyError, IndexError, TypeError, ValueError, AttributeError) as e:
        raise BadGlb(f"its layout is not the converter's ({e!r})") from None


def chunk(data, at, kind):
    """The start and length of the chunk of type `kind` whose header is at byte `at`."""
    name = kind.rstrip(b"\0").decode()
    left = len(data) - at
    if left < 8:
        raise BadGlb(f"the {name} chunk's header at byte {at} is cut short: {left} of its 8 bytes")
    length, found = struct.unpack_from("<I4s", data, at)
    if found != kind:
        raise BadGlb(f"the chunk at byte {at} is of type {found!r}, where the {name} chunk belongs")
    if length % 4:
        raise BadGlb(f"the {name} chunk at byte {at} is {length} bytes long, not a multiple of 4")
    if length > left - 8:
        raise BadGlb(f"the {name} chunk at byte {at} claims {length} bytes, where {left - 8} "
                     "remain")
    return at + 8, length


def number(value, limit, what, of):
    """`value` as an index below `limit`: JSON may give any value, and Python would count a
    negative index from the end."""
    if type(value) is not int or not 0 <= value < limit:
        raise BadGlb(f"{what} is {value!r}, not one of the file's {limit} {of}")
    return value


def size(value, what):
    if type(value) is not int or value < 0:
        raise BadGlb(f"{what} is {value!r}, not a count of bytes")
    return value


def accessor(doc, binary, i, kind, where):
    """The values of accessor `i`, the `kind` of `where`, once they are found to lie inside their
    buffer view and the view inside the BIN chunk."""
    accessors, views = doc["accessors"], doc["bufferViews"]
    i = number(i, len(accessors), f"the {kind} accessor of {where}", "accessors")
    a = accessors[i]
    what = f"accessor {i}, the {kind} of {where},"
    components, shape = KINDS[kind]
    if a.get("componentType") not in components or a.get("type") != shape:
        raise BadGlb(f"{what} is {a.get('type')} of component type {a.get('componentType')}, "
                     f"where {shape} of {' or '.join(map(str, components))} belongs")
    if "sparse" in a:
        raise BadGlb(f"{what} is sparse")
    v = number(a.get("bufferView"), len(views), f"the buffer view of {what}", "buffer views")
    view = views[v]
    number(view.get("buffer"), 1, f"the buffer of buffer view {v}", "buffers")
    dtype = np.dtype(COMPONENTS[a["componentType"]])
    element = dtype.itemsize * WIDTHS[shape]
    if view.get("byteStride", element) != element:
        raise BadGlb(f"{what} is interleaved")
    start = size(view.get("byteOffset", 0), f"the byteOffset of buffer view {v}")
    length = size(view.get("byteLength"), f"the byteLength of buffer view {v}")
    if start > len(binary) or length > len(binary) - start:
        raise BadGlb(f"buffer view {v}, {length} bytes from byte {start}, goes beyond the BIN "
                     f"chunk's {len(binary)} bytes")
    offset = size(a.get("byteOffset", 0), f"the byteOffset of {what}")
    count = size(a.get("count"), f"the count of {what}")
    if (start + offset) % dtype.itemsize:
        raise BadGlb(f"{what} starts at byte {start + offset} of the BIN chunk, not on a "
                     f"{dtype.itemsize}-byte boundary")
    if offset > length or count > (length - offset) // element:
        raise BadGlb(f"{what} {count} elements of {element} bytes from byte {offset} of buffer "
                     f"view {v}, does not fit in the view's {length} bytes")
    values = np.frombuffer(binary, dtype, count * WIDTHS[shape], start + offset)
    return values.reshape(-1, WIDTHS[shape]) if WIDTHS[shape] > 1 else values


def parse(data):
    if len(data) < 12:
        raise BadGlb(f"its {len(data)} bytes are too few for a GLB's 12-byte header")
    magic, version, total = struct.unpack_from("<4sII", data)
    if magic != b"glTF":
        raise BadGlb(f"it is no GLB: it starts with {magic!r}, not b'glTF'")
    if version != 2:
        raise BadGlb(f"its header gives GLB version {version}, where the add-on reads version 2")
    if total != len(data):
        raise BadGlb(f"its header gives a length of {total} bytes, where the file has {len(data)}")
    start, length = chunk(data, 12, b"JSON")
    try:
        doc = json.loads(data[start:start + length])
    except ValueError as e:
        raise BadGlb(f"its JSON does not parse: {e}") from None
    if not isinstance(doc, dict):
        raise BadGlb("its JSON chunk holds no object")
    # A file without a mesh ends after its JSON.
    binary = memoryview(data)[:0]
    if start + length < len(data):
        start, length = chunk(data, start + length, b"BIN\0")
        binary = memoryview(data)[start:start + length]

    materials = []
    for k, m in enumerate(doc.get("materials", [])):
        name = m.get("name", f"Material_{k}")
        colour = m.get("pbrMetallicRoughness", {}).get("baseColorFactor", [1, 1, 1, 1])
        if type(name) is not str or type(colour) is not list or len(colour) != 4 or \
                not all(type(c) in (int, float) for c in colour):
            raise BadGlb(f"material {k} has no name and base colour as the converter writes them")
        materials.append((name, colour))
    primitives = []
    for m, mesh in enumerate(doc.get("meshes", [])):
        for n, p in enumerate(mesh["primitives"]):
            where = f"primitive {n} of mesh {m}"
            if p.get("mode", 4) != 4 or "indices" not in p:
                raise BadGlb(f"{where} is not indexed triangles")
            if p.get("material") is not None:
                number(p["material"], len(materials), f"the material of {where}", "materials")
            attributes = p["attributes"]
            primitive = {"material": p.get("material"),
                         "indices": accessor(doc, binary, p["indices"], "indices", where),
                         "positions": accessor(doc, binary, attributes["POSITION"], "positions",
                                               where)}
            vertices = len(primitive["positions"])
            for key, name in (("normals", "NORMAL"), ("texcoords", "TEXCOORD_0")):
                if name in attributes:
                    primitive[key] = accessor(doc, binary, attributes[name], key, where)
                    if len(primitive[key]) != vertices:
                        raise BadGlb(f"accessor {attributes[name]}, the {key} of {where}, has "
                                     f"{len(primitive[key])} elements for {vertices} vertices")
            indices = primitive["indices"]
            if len(indices) % 3:
                raise BadGlb(f"accessor {p['indices']}, the indices of {where}, holds "
                             f"{len(indices)} indices, which are no whole triangles")
            if indices.size:
                at = int(indices.argmax())
                if indices[at] >= vertices:
                    raise BadGlb(f"index {at} of accessor {p['indices']}, the indices of {where}, "
                                 f"is {indices[at]}, beyond its {vertices} vertices")
            primitives.append(primitive)
    return materials, primitives if doc.get("meshes") else None
