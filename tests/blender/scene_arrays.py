# What a mesh object holds, as exact arrays, for comparing the add-on's levels with Blender's glTF
# importer's: positions, corners, the material of each face (by name), UVs, evaluated corner
# normals, smooth flags and edges; and what split objects hold. Shared by addon_test.py and
# bench/blender_bench.py.
import numpy as np


def read(collection, attribute, dtype, width=1):
    values = np.empty(len(collection) * width, dtype)
    collection.foreach_get(attribute, values)
    return values


def corner_normals(mesh):
    if hasattr(mesh, "corner_normals"):  # 4.1 on
        return read(mesh.corner_normals, "vector", np.float32, 3)
    mesh.calc_normals_split()
    return read(mesh.loops, "normal", np.float32, 3)


def arrays(objects):
    """The objects' meshes, one after the other, as one set of arrays: vertex and edge numbers
    of each mesh are offset by the vertices of those before it."""
    parts = []
    base = 0
    for o in objects:
        m = o.data
        names = np.array([s.material.name if s.material else "" for s in o.material_slots] or [""])
        uv = read(m.uv_layers[0].data, "uv", np.float32, 2) if m.uv_layers else np.empty(0)
        parts.append({
            "positions": read(m.vertices, "co", np.float32, 3),
            "corners": read(m.loops, "vertex_index", np.int64) + base,
            "edges": read(m.edges, "vertices", np.int64, 2) + base,
            "face materials": names[read(m.polygons, "material_index", np.int64)],
            "uvs": uv,
            "normals": corner_normals(m),
            "smooth": read(m.polygons, "use_smooth", bool),
            "uv layers": np.array([len(m.uv_layers)]),
            "custom normals": np.array([m.has_custom_normals]),
            "matrix": np.array([tuple(c) for c in o.matrix_world]).reshape(-1),
        })
        base += len(m.vertices)
    return {key: np.concatenate([p[key] for p in parts]) for key in parts[0]}


def materials(objects):
    """Each material the objects use, with what a user sees of it."""
    seen = {}
    for o in objects:
        for s in o.material_slots:
            m = s.material
            shader = next(n for n in m.node_tree.nodes if n.type == "BSDF_PRINCIPLED")
            inputs = tuple(
                (i.name, tuple(i.default_value) if hasattr(i.default_value, "__len__")
                 else i.default_value) for i in shader.inputs if hasattr(i, "default_value"))
            seen[m.name] = (tuple(m.diffuse_color), m.use_backface_culling, m.blend_method,
                            len(m.node_tree.nodes), len(m.node_tree.links), inputs)
    return seen


def by_material(a, order):
    """The faces of arrays() grouped by material, in the order of the names in `order`, each
    group's vertices numbered in the order its corners first use them: what split objects hold,
    whether they came from one whole object or from one each. Vertices no face uses are kept
    apart, sorted, since a split cannot say which material they were of."""
    faces = a["face materials"]
    positions = a["positions"].reshape(-1, 3)
    corners = a["corners"].reshape(-1, 3)
    parts = {"corner positions": [], "corners": [], "face materials": [], "uvs": [],
             "normals": [], "smooth": []}
    for name in order:
        chosen = faces == name
        c = corners[chosen].reshape(-1)
        _, first, inverse = np.unique(c, return_index=True, return_inverse=True)
        parts["corner positions"].append(positions[c])
        parts["corners"].append(np.argsort(np.argsort(first))[inverse])
        parts["face materials"].append(faces[chosen])
        if len(a["uvs"]):
            parts["uvs"].append(a["uvs"].reshape(-1, 3, 2)[chosen].reshape(-1, 2))
        parts["normals"].append(a["normals"].reshape(-1, 3, 3)[chosen].reshape(-1, 3))
        parts["smooth"].append(a["smooth"][chosen])
    grouped = {key: np.concatenate(value) if value else np.empty(0)
               for key, value in parts.items()}
    used = np.zeros(len(positions), bool)
    used[corners.reshape(-1)] = True
    loose = positions[~used]
    grouped["loose positions"] = loose[np.lexsort(loose.T[::-1])] if len(loose) else loose
    for key in ("uv layers", "custom normals"):
        grouped[key] = np.unique(a[key])
    grouped["matrix"] = np.unique(a["matrix"].reshape(-1, 16), axis=0).reshape(-1)
    return grouped


def differences(got, expected):
    """What differs, as a list of short messages (empty when all is equal)."""
    found = []
    for key in expected:
        a, b = got.get(key), expected[key]
        if a is None or a.shape != b.shape:
            found.append(f"{key}: shape {None if a is None else a.shape} against {b.shape}")
        elif not np.array_equal(a, b):
            first = np.flatnonzero(a.reshape(len(a), -1) != b.reshape(len(b), -1))[0]
            found.append(f"{key}: first differs at value {first}: {a.reshape(-1)[first]} against "
                         f"{b.reshape(-1)[first]}")
    return found
