# Builds Blender meshes from the converter's GLB with numpy and foreach_set, giving array for array
# what Blender's glTF importer gives for the same file (its default options): each primitive
# keeps the vertices its triangles use, in their order; positions and normals turn from glTF's
# Y-up to Blender's Z-up; V is flipped; triangles with a repeated corner, and any that repeats
# another's corners, are dropped as the importer's mesh.validate() drops them; faces are smooth
# unless all three normals equal the face's. It skips that validate() and the importer's
# growing of arrays, which is where its time goes.
import bpy
import numpy as np

# From 4.1 a mesh has no auto smooth and no split normals to create, custom normals simply are,
# and a face's material and flatness are attributes that foreach_set fills at once, where
# through polygons it goes face by face.
BLENDER_4_1 = bpy.app.version >= (4, 1, 0)
# From 4.3 a face's corner count follows from the next face's start alone.
LOOP_TOTAL = bpy.types.MeshPolygon.bl_rna.properties["loop_total"]


def index_type(struct, attribute):
    """foreach_set copies a whole array at once only from integers of the attribute's own
    signedness, and otherwise goes number by number."""
    unsigned = struct.bl_rna.properties[attribute].subtype == "UNSIGNED"
    return np.uint32 if unsigned else np.int32


CORNER = index_type(bpy.types.MeshLoop, "vertex_index")
FACE_START = index_type(bpy.types.MeshPolygon, "loop_start")
FACE_SIZE = index_type(bpy.types.MeshPolygon, "loop_total")


def make_material(name, colour):
    """A material as the importer makes one for a base colour without texture."""
    material = bpy.data.materials.new(name)
    material.use_backface_culling = True
    material.diffuse_color = colour
    material.use_nodes = True
    nodes = material.node_tree.nodes
    nodes.clear()
    shader = nodes.new("ShaderNodeBsdfPrincipled")
    shader.location = 10, 300
    shader.inputs["IOR"].default_value = 1.5
    shader.inputs["Base Color"].default_value = list(colour[:3]) + [1]
    shader.inputs["Metallic"].default_value = 0
    shader.inputs["Roughness"].default_value = 1
    # No emission: Blender 4's importer says so with a white at strength 0, 3.4's with a black.
    if "Emission Color" in shader.inputs:
        shader.inputs["Emission Color"].default_value = (1, 1, 1, 1)
        shader.inputs["Emission Strength"].default_value = 0
    else:
        shader.inputs["Emission"].default_value = (0, 0, 0, 1)
        shader.inputs["Emission Strength"].default_value = 1
    output = nodes.new("ShaderNodeOutputMaterial")
    output.location = 250, 260
    material.node_tree.links.new(output.inputs["Surface"], shader.outputs[0])
    return material


def first_of_each(corners, vertices):
    """Which triangles to keep: not those with a repeated corner, nor any using the same three
    vertices as an earlier one."""
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    keep = (a != b) & (b != c) & (a != c)
    lo = np.minimum(np.minimum(a, b), c).astype(np.int64)
    hi = np.maximum(np.maximum(a, b), c).astype(np.int64)
    mid = a.astype(np.int64) + b + c - lo - hi
    # Three vertex numbers fit in one 64-bit key up to 2^21 vertices; beyond, rows are sorted.
    if vertices < 1 << 21:
        key = (lo * vertices + mid) * vertices + hi
        key[~keep] = -1 - np.arange(np.count_nonzero(~keep))
        # Repeats are rare: a plain sort tells whether there are any before the costlier
        # stable sort finds which.
        ordered = np.sort(key)
        if not (ordered[1:] == ordered[:-1]).any():
            return keep
        order = np.argsort(key, kind="stable")
        ordered = key[order]
    else:
        rows = np.stack([lo, mid, hi], axis=1)
        rows[~keep] = -1 - np.arange(np.count_nonzero(~keep))[:, None]
        order = np.lexsort((rows[:, 2], rows[:, 1], rows[:, 0]))
        ordered = rows[order]
    repeat = np.zeros(len(key if vertices < 1 << 21 else rows), bool)
    same = ordered[1:] == ordered[:-1]
    repeat[order[1:]] = same if same.ndim == 1 else same.all(axis=1)
    return keep & ~repeat


def build(name, primitives, slots, normals, texcoords):
    """One mesh of the primitives, each primitive's faces in the slot `slots` names for it.
    `normals` and `texcoords` say whether the mesh gets them, as whether any primitive of its GLB
    has them: primitives without are given zeros, as the importer gives them."""
    used = []
    for p in primitives:
        mask = np.zeros(len(p["positions"]), bool)
        mask[p["indices"]] = True
        used.append(mask)
    counts = [int(np.count_nonzero(m)) for m in used]
    vertex_total = sum(counts)
    corner_total = sum(len(p["indices"]) for p in primitives)

    positions = np.empty((vertex_total, 3), np.float32)
    vertex_normals = np.empty((vertex_total, 3), np.float32) if normals else None
    corners = np.empty(corner_total, CORNER)
    uvs = np.empty((corner_total, 2), np.float32) if texcoords else None
    material_index = np.empty(corner_total // 3, np.int32 if BLENDER_4_1 else np.int16)
    has_normals = np.zeros(corner_total // 3, bool)
    v = c = 0
    for p, mask, count, slot in zip(primitives, used, counts, slots):
        indices = p["indices"]
        n = len(indices)
        # glTF's (x, y, z) is Blender's (x, -z, y).
        kept = p["positions"][mask]
        positions[v:v + count, 0] = kept[:, 0]
        positions[v:v + count, 1] = -kept[:, 2]
        positions[v:v + count, 2] = kept[:, 1]
        if normals:
            if "normals" in p:
                kept = p["normals"][mask]
                vertex_normals[v:v + count, 0] = kept[:, 0]
                vertex_normals[v:v + count, 1] = -kept[:, 2]
                vertex_normals[v:v + count, 2] = kept[:, 1]
                has_normals[c // 3:(c + n) // 3] = True
            else:
                vertex_normals[v:v + count] = 0
        renumber = (np.cumsum(mask) + (v - 1)).astype(CORNER)
        corners[c:c + n] = renumber[indices]
        if texcoords:
            if "texcoords" in p:
                uvs[c:c + n] = p["texcoords"][indices]
                uvs[c:c + n, 1] *= -1
                uvs[c:c + n, 1] += 1
            else:
                uvs[c:c + n] = 0
        material_index[c // 3:(c + n) // 3] = slot
        v += count
        c += n

    keep = first_of_each(corners.reshape(-1, 3), vertex_total)
    if not keep.all():
        corners = corners.reshape(-1, 3)[keep].reshape(-1)
        if texcoords:
            uvs = uvs.reshape(-1, 3, 2)[keep].reshape(-1, 2)
        material_index = material_index[keep]
        has_normals = has_normals[keep]
    faces = len(corners) // 3
    smooth = np.zeros(faces, bool)

    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(vertex_total)
    mesh.vertices.foreach_set("co", positions.reshape(-1))
    mesh.loops.add(len(corners))
    mesh.loops.foreach_set("vertex_index", corners)
    mesh.polygons.add(faces)
    mesh.polygons.foreach_set("loop_start", np.arange(0, len(corners), 3, dtype=FACE_START))
    if not LOOP_TOTAL.is_readonly:
        mesh.polygons.foreach_set("loop_total", np.full(faces, 3, FACE_SIZE))
    # Slot 0 is where new faces are; foreach_set takes this attribute number by number.
    if material_index.any():
        if BLENDER_4_1:
            mesh.attributes.new("material_index", "INT", "FACE").data.foreach_set(
                "value", material_index)
        else:
            mesh.polygons.foreach_set("material_index", material_index)
    if texcoords:
        layer = mesh.uv_layers.new(name="UVMap")
        if BLENDER_4_1:
            mesh.attributes[layer.name].data.foreach_set("vector", uvs.reshape(-1))
        else:
            layer.data.foreach_set("uv", uvs.reshape(-1))
    # Edges first: the update throws away face normals asked for before it.
    mesh.update(calc_edges=True)
    if normals:
        # A face is flat when each corner's normal equals the face's own, to within what the
        # importer allows.
        face_normals = np.empty(faces * 3, np.float32)
        mesh.polygons.foreach_get("normal", face_normals)
        face_normals = face_normals.reshape(faces, 3)
        for corner in range(3):
            dot = np.sum(vertex_normals[corners[corner::3]] * face_normals, axis=1)
            smooth |= dot <= 0.9999999
        smooth &= has_normals
        del face_normals, dot
    if BLENDER_4_1:
        mesh.attributes.new("sharp_face", "BOOLEAN", "FACE").data.foreach_set("value", ~smooth)
    else:
        mesh.polygons.foreach_set("use_smooth", smooth)
    # The mesh holds them now; setting the normals is where Blender's own memory peaks.
    del positions, corners, uvs
    if normals:
        if not BLENDER_4_1:
            mesh.create_normals_split()
        mesh.normals_split_custom_set_from_vertices(vertex_normals)
        if not BLENDER_4_1:
            mesh.use_auto_smooth = True
    return mesh
