# The Blender add-on, enabled under MODULE (from the source folder, or installed as an extension),
# against Blender's glTF importer on the converter's own GLB: every import through the add-on must
# give, array for array, the positions, corners, face materials, UVs, normals and smooth flags
# that importing the GLB by hand gives, as one object and split by material; a failed import
# must leave the scene, its selection and its active object as they were.
# Run: blender -b --factory-startup --python-exit-code 1 --python addon_test.py --
#      MODULE CONVERTER GLTF_CASES SAMPLE
# CONVERTER empty: the add-on's own converter is to be used, with none on PATH.
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The add-on may be loaded from the source folder, which must stay free of byte code.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import addon_utils  # noqa: E402
import bpy  # noqa: E402
import numpy  # noqa: E402

import scene_arrays  # noqa: E402

module, converter, cases, sample = sys.argv[sys.argv.index("--") + 1:]
work = tempfile.mkdtemp(prefix="vellumar-blender-test.")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def main():
    # The add-on's temporaries go here, so that any left behind are seen.
    temporaries = os.path.join(work, "tmp")
    os.mkdir(temporaries)
    tempfile.tempdir = temporaries
    addon_utils.enable(module, default_set=True)
    prefs = bpy.context.preferences.addons[module].preferences
    own = not converter
    # Blender 3.4's glTF importer, the reference, still uses numpy.bool, which numpy 1.24 removed.
    if "bool" not in numpy.__dict__:
        numpy.bool = bool
    addon_utils.enable("io_scene_gltf2", default_set=False)
    by_hand_converter = converter or os.path.join(os.path.dirname(sys.modules[module].__file__),
                                                  "bin", "vellumar-convert")
    if own:
        check(shutil.which("vellumar-convert") is None, "no converter on PATH")
    else:
        prefs.converter = converter

    menu = [f.__module__ for f in bpy.types.TOPBAR_MT_file_import._dyn_ui_initialize()]
    check(module in menu, "the add-on is in File > Import")
    rna = bpy.ops.import_scene.vellumar.get_rna_type().properties
    options = ("export_normals", "export_texcoords", "split_by_material")
    check([rna[p].name for p in options] ==
          ["Export Normals", "Export Texture Coords", "Split by Material"], "the options' names")
    check([rna[p].default for p in options] == [True, True, False], "the options' defaults")
    if hasattr(bpy.types, "FileHandler"):
        handler = getattr(bpy.types, "IO_FH_vellumar", None)
        check(handler is not None and handler.bl_import_operator == "import_scene.vellumar" and
              handler.bl_file_extensions == ".scenario_structure_bsp",
              "a FileHandler takes dropped tags")

    def clear():
        bpy.data.batch_remove([*bpy.data.objects, *bpy.data.meshes, *bpy.data.materials,
                               *bpy.data.images, *bpy.data.collections])

    def meshes():
        return sorted((o for o in bpy.data.objects if o.type == "MESH"), key=lambda o: o.name)

    def by_hand(glbs):
        clear()
        for glb in glbs:
            bpy.ops.import_scene.gltf(filepath=glb)
        found = meshes()
        return scene_arrays.arrays(found), scene_arrays.materials(found), found

    def empties():
        return sorted(o.name for o in bpy.data.objects if o.type == "EMPTY")

    def convert(tag, flags=()):
        glb = os.path.join(work, os.path.basename(tag) + ".glb")
        subprocess.run([by_hand_converter, "--glb", *flags, "-o", glb, tag], check=True)
        return glb

    def through_addon(tags, how="EXEC_DEFAULT", **options):
        """Imports the tags in one go, as picked together in the file browser."""
        bpy.ops.import_scene.vellumar(how, directory=os.path.dirname(tags[0]),
                                      files=[{"name": os.path.basename(t)} for t in tags],
                                      **options)

    def compare(tags, glbs, what, **options):
        """The add-on's import of the tags, as one object and split, against the importer's."""
        expected, expected_materials, objects = by_hand(glbs)
        expected_empties = empties()
        slots = [s.material.name for o in objects for s in o.material_slots]
        for split in (False, True):
            clear()
            through_addon(tags, split_by_material=split, **options)
            got = meshes()
            if split:
                # The importer fills its slots in the order of the primitives, as the split objects
                # come.
                got = sorted(got, key=lambda o: slots.index(o.material_slots[0].material.name))
                check([o.name for o in got] == slots and
                      all(len(o.material_slots) == 1 for o in got),
                      f"{what}, split: an object per material, named after it")
            else:
                names = sorted(os.path.splitext(os.path.basename(t))[0] for t in tags)
                check(sorted(o.name for o in bpy.data.objects) == names and
                      all(o.data.name == o.name for o in got),
                      f"{what}: objects and meshes named after the tags: {[o.name for o in got]}")
            found = scene_arrays.differences_of(got, expected, split, slots)
            check(not found, f"{what}{', split' if split else ''}: {found}")
            check(empties() == expected_empties, f"{what}: the empty objects, {empties()}")
            materials = scene_arrays.materials(got)
            differing = [(name, materials.get(name), seen) for name, seen in
                         expected_materials.items() if materials.get(name) != seen]
            check(materials.keys() == expected_materials.keys() and not differing,
                  f"{what}{', split' if split else ''}: the materials: {differing[:1]}")
            check(set(bpy.context.selected_objects) == set(bpy.data.objects) and
                  bpy.context.view_layer.objects.active is not None,
                  f"{what}: the new objects are selected, one of them active")

    # The builder tags (among them one of Windows-1252 names) and the sample, in one folder, one of
    # them under a file name beyond ASCII with a space.
    tags = os.path.join(work, "tags")
    os.mkdir(tags)
    listed = subprocess.run([cases, tags], check=True, capture_output=True, text=True).stdout
    builder = [line.split()[0] for line in listed.splitlines() if line.endswith("bsp")]
    check(any(t.endswith("/names.scenario_structure_bsp") for t in builder),
          "the names case is there")
    shutil.copy(os.path.join(tags, "names.scenario_structure_bsp"),
                os.path.join(tags, "caf\u00e9 \u00fc.scenario_structure_bsp"))
    tower = os.path.join(tags, "sample.scenario_structure_bsp")
    shutil.copy(sample, tower)
    several = sorted(os.path.join(tags, n) for n in os.listdir(tags))

    if own:
        # First of all, as a user would: the add-on must make its converter runnable again
        # after the extension install dropped the execute bit.
        clear()
        through_addon([tower])
        check([o.name for o in meshes()] == ["sample"], "the sample through the own converter")
    for normals in (True, False):
        for texcoords in (True, False):
            flags = [f for f, on in (("--no-normals", normals), ("--no-texcoords", texcoords))
                     if not on]
            compare([tower], [convert(tower, flags)], f"the sample with {flags or 'both'}",
                     export_normals=normals, export_texcoords=texcoords)
    compare(several, [convert(t) for t in several], "several tags at once")

    # Which triangles stay, by both of the builder's ways: a key per triangle (up to 2^21
    # vertices) and sorted rows (beyond), the second chosen here by the vertex count alone.
    first_of_each = sys.modules[f"{module}.mesh"].first_of_each
    table = numpy.array([[0, 1, 2], [2, 1, 0], [3, 3, 4], [1, 2, 3], [0, 1, 2], [4, 5, 5],
                         [3, 2, 1], [5, 6, 7]], numpy.uint32)
    wanted = [True, False, False, True, False, False, False, True]
    for vertices in (8, 1 << 21):
        check(first_of_each(table, vertices).tolist() == wanted,
              f"the triangles kept of {vertices} vertices: {first_of_each(table, vertices)}")
    rng = numpy.random.default_rng(7)
    many = rng.integers(0, 40, (5000, 3)).astype(numpy.uint32)
    seen = set()
    reference = []
    for triangle in many.tolist():
        corners = frozenset(triangle)
        reference.append(len(corners) == 3 and corners not in seen)
        seen.add(corners)
    for vertices in (40, 1 << 21):
        check(first_of_each(many, vertices).tolist() == reference,
              f"the triangles kept of 5000 random ones, by the way for {vertices} vertices")
    check(not os.listdir(temporaries), "the temporaries are removed")

    # A tag dropped on the viewport of 4.1 on comes with folder and name set, and the operator's
    # invoke imports it at once instead of opening the file browser.
    if hasattr(bpy.types, "FileHandler"):
        clear()
        through_addon([tower], how="INVOKE_DEFAULT")
        check([o.name for o in meshes()] == ["sample"], "a dropped tag is imported")

    if own:
        # Through its own converter; the rest is about converters of other kinds.
        finish()
        return

    # A GLB with what the importer drops or renumbers: a vertex no triangle uses, triangles with a
    # repeated corner, one repeating another's corners in the other winding, a vertex used only by
    # a dropped triangle; indices of two and four bytes.
    glb = os.path.join(work, "crafted.glb")
    write_crafted_glb(glb)
    crafted = os.path.join(tags, "crafted.scenario_structure_bsp")
    shutil.copy(sample, crafted)
    prefs.converter = fake_converter("crafted", f"cp '{glb}' \"$out\"")
    compare([crafted], [glb], "the crafted GLB")
    expected, _, _ = by_hand([glb])
    check(len(expected["corners"]) // 3 == 7 and len(expected["positions"]) // 3 == 14,
          f"the importer keeps 7 of the crafted GLB's 11 triangles and 14 of its 15 vertices: "
          f"{len(expected['corners']) // 3}, {len(expected['positions'])}")
    prefs.converter = converter

    # Failures: each leaves the scene with the objects imported before it, their selection and the
    # active object as they were.
    clear()
    through_addon([tower])
    bpy.ops.mesh.primitive_cube_add()
    keeper = bpy.context.active_object
    bpy.ops.object.select_all(action="DESELECT")
    keeper.select_set(True)
    bpy.context.view_layer.objects.active = keeper

    def scene():
        return ({o.name for o in bpy.data.objects}, {m.name for m in bpy.data.meshes},
                {m.name for m in bpy.data.materials},
                {o.name for o in bpy.context.selected_objects},
                bpy.context.view_layer.objects.active.name)

    def import_error(tags, **options):
        """The error report of an import that must fail, and whether it left the scene as it
        was."""
        before = scene()
        try:
            through_addon(tags, **options)
        except RuntimeError as e:
            return str(e), scene() == before
        return None, scene() == before

    # A damaged tag, on its own or among good ones: the converter's message.
    damaged = os.path.join(tags, "damaged.scenario_structure_bsp")
    with open(sample, "rb") as f:
        good = f.read()
    with open(damaged, "wb") as f:
        f.write(good[:300])
    expected_message = subprocess.run([converter, "--glb", "-o", os.path.join(work, "d.glb"),
                                       damaged], capture_output=True, text=True).stderr.strip()
    check("error 9" in expected_message,
          f"the converter refuses the damaged tag: {expected_message}")
    for batch in ([damaged], [tower, damaged]):
        message, unchanged = import_error(batch)
        check(message is not None and expected_message in message,
              f"the damaged tag's report: {message!r} lacks {expected_message!r}")
        check(unchanged, "a damaged tag changes nothing")

    # A GLB the builder refuses, after one it took: what it built is taken out again.
    prefs.converter = fake_converter("damaged", 'echo junk >"$out"')
    for split in (False, True):
        message, unchanged = import_error([tower, damaged], split_by_material=split)
        check(message is not None and f"GLB of {damaged} could not be built" in message,
              f"the builder's failure: {message!r}")
        check(unchanged, f"a GLB that cannot be built changes nothing (split {split})")

    # Damaged GLBs, each refused with what failed and where, after a good tag: the scene as it was.
    prefs.converter = fake_converter("damaged", 'cp "$VELLUMAR_TEST_GLB" "$out"')
    os.environ["VELLUMAR_TEST_GLB"] = damaged_glb = os.path.join(work, "damaged.glb")
    for what, content, wanted in damaged_glbs():
        with open(damaged_glb, "wb") as f:
            f.write(content)
        message, unchanged = import_error([tower, damaged])
        check(message is not None and f"GLB of {damaged} could not be built" in message and
              wanted in message,
              f"the GLB with {what}: {message!r} lacks {wanted!r}")
        check(unchanged, f"the GLB with {what} changes nothing")
    del os.environ["VELLUMAR_TEST_GLB"]

    # Without numpy the add-on says what to install.
    prefs.converter = converter
    package = sys.modules[module]
    saved = {name: sys.modules.pop(name) for name in list(sys.modules)
             if name == "numpy" or name.startswith(("numpy.", f"{module}.glb", f"{module}.mesh"))}
    submodules = {name: getattr(package, name) for name in ("glb", "mesh")}
    for name in submodules:
        delattr(package, name)
    sys.modules["numpy"] = None
    try:
        message, unchanged = import_error([tower])
    finally:
        del sys.modules["numpy"]
        sys.modules.update(saved)
        for name, submodule in submodules.items():
            setattr(package, name, submodule)
    check(message is not None and "python3-numpy" in message, f"without numpy: {message!r}")
    check(unchanged, "an import without numpy changes nothing")

    # Where the converter is looked for: the preference, then PATH. A preference that names no
    # file is an error rather than a reason to run some other converter.
    path = os.environ["PATH"]
    for preference, search, works in ((os.path.join(work, "none"), os.path.dirname(converter),
                                       False),
                                      ("", os.path.dirname(converter), True),
                                      ("", work, False)):
        prefs.converter = preference
        os.environ["PATH"] = search
        message, _ = import_error([tower])
        check((message is None) == works,
              f"preference {preference!r}, PATH {search!r}: {message!r}")
        check(works or "preferences" in message,
              f"the report points to the preference: {message!r}")
    os.environ["PATH"] = path
    check(not os.listdir(temporaries), "the temporaries are removed after failures")
    finish()


def fake_converter(when, command):
    """A converter that runs `command` with $out set to the GLB asked for when the tag's name
    holds `when`, and the real one otherwise."""
    fake = os.path.join(work, f"{when}-convert")
    with open(fake, "w") as f:
        f.write(f"""#!/bin/sh
case "$*" in
  *{when}*) for a; do [ "$out" = next ] && out=$a; [ "$a" = -o ] && out=next; done
            {command} ;;
  *) exec '{converter}' "$@" ;;
esac
""")
    os.chmod(fake, 0o755)
    return fake


def write_crafted_glb(path):
    with open(path, "wb") as f:
        f.write(glb_bytes(*crafted_glb()))


def crafted_glb():
    """The crafted GLB's JSON and BIN chunk."""
    # Two primitives, glTF's Y up. The first: a quad as two triangles, a vertex (4) no triangle
    # uses, a triangle with a repeated corner whose other vertex (5) nothing else uses, the second
    # triangle again in the other winding, and a flat triangle whose normals equal its face's.
    # The second: a fan of four triangles, one of them repeated and one with all corners equal.
    positions = [[0, 0, 0], [1, 0, 0], [1, 0, -1], [0, 0, -1], [9, 9, 9], [5, 5, 5],
                 [0, 1, 0], [1, 1, 0], [0, 1, -1]]
    normals = [[0, 1, 0], [0.6, 0.8, 0], [0, 0.8, 0.6], [0, 1, 0], [1, 0, 0], [1, 0, 0],
               [0, 1, 0], [0, 1, 0], [0, 1, 0]]
    first = [0, 1, 2, 0, 2, 3, 5, 5, 1, 0, 3, 2, 6, 7, 8]
    fan_positions = [[0, 2, 0], [1, 2, 0], [1, 3, 0], [0, 3, 1], [-1, 3, 0], [-1, 2, 0]]
    fan_normals = [[0, 0, 1]] * 6
    fan = [0, 1, 2, 0, 2, 3, 0, 3, 4, 2, 0, 3, 0, 4, 5, 4, 4, 4]
    prims = [(positions, normals, first, "I", 5125), (fan_positions, fan_normals, fan, "H", 5123)]
    binary, views, accessors, primitives = b"", [], [], []
    for number, (pos, nor, idx, code, component) in enumerate(prims):
        uv = [[p[0] * 0.5, p[2] * 0.25 + 0.125] for p in pos]
        attributes = {}
        for name, values, kind in (("POSITION", pos, "VEC3"), ("NORMAL", nor, "VEC3"),
                                   ("TEXCOORD_0", uv, "VEC2")):
            data = struct.pack(f"<{sum(len(v) for v in values)}f", *(x for v in values for x in v))
            views.append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(data)})
            accessor = {"bufferView": len(views) - 1, "componentType": 5126,
                        "count": len(values), "type": kind}
            if name == "POSITION":
                accessor["min"] = [min(v[i] for v in values) for i in range(3)]
                accessor["max"] = [max(v[i] for v in values) for i in range(3)]
            accessors.append(accessor)
            attributes[name] = len(accessors) - 1
            binary += data
        data = struct.pack(f"<{len(idx)}{code}", *idx)
        data += b"\0" * (-len(data) % 4)
        views.append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(data)})
        accessors.append({"bufferView": len(views) - 1, "componentType": component,
                          "count": len(idx), "type": "SCALAR"})
        binary += data
        primitives.append({"attributes": attributes, "indices": len(accessors) - 1,
                           "material": number, "mode": 4})
    doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
           "nodes": [{"name": "crafted", "mesh": 0}],
           "meshes": [{"name": "crafted", "primitives": primitives}],
           "materials": [{"name": name, "pbrMetallicRoughness": {
               "baseColorFactor": colour, "metallicFactor": 0, "roughnessFactor": 1}}
               for name, colour in (("first", [0.5, 0.25, 0.125, 1]), ("fan", [0.1, 0.2, 0.3, 1]))],
           "accessors": accessors, "bufferViews": views,
           "buffers": [{"byteLength": len(binary)}]}
    return doc, binary


def glb_bytes(doc, binary):
    text = json_bytes(doc)
    return (struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(binary)) +
            struct.pack("<I4s", len(text), b"JSON") + text +
            struct.pack("<I4s", len(binary), b"BIN\0") + binary)


def damaged_glbs():
    """(what is wrong, the file's bytes, what the refusal must say), from the crafted GLB."""
    good_doc, good_binary = crafted_glb()
    good = glb_bytes(good_doc, good_binary)
    bin_at = 20 + len(json_bytes(good_doc))
    cases = [("8 bytes", good[:8], "its 8 bytes are too few for a GLB's 12-byte header"),
             ("a wrong magic", b"glTf" + good[4:], "it is no GLB"),
             ("version 1", good[:4] + struct.pack("<I", 1) + good[8:], "GLB version 1,"),
             ("a JSON chunk of a length not a multiple of 4",
              good[:12] + struct.pack("<I", bin_at - 21) + good[16:], "not a multiple of 4"),
             ("a BIN chunk of another type", good[:bin_at + 4] + b"BIX\0" + good[bin_at + 8:],
              f"the chunk at byte {bin_at} is of type b'BIX\\x00', where the BIN chunk belongs")]
    # Cut short, as it is and with its header's length made the cut's: each length in turn.
    for cut, wanted in ((16, "the JSON chunk's header at byte 12 is cut short: 4 of its 8 bytes"),
                        (40, f"the JSON chunk at byte 12 claims {bin_at - 20} bytes, where 20 "
                         "remain"),
                        (bin_at, "buffer view 3, 60 bytes from byte 288, goes beyond the BIN "
                         "chunk's 0 bytes"),
                        (bin_at + 4, f"the BIN chunk's header at byte {bin_at} is cut short"),
                        (bin_at + 200, f"the BIN chunk at byte {bin_at} claims 576 bytes, where "
                         "192 remain"),
                        (len(good) - 1, f"the BIN chunk at byte {bin_at} claims 576 bytes, where "
                         "575 remain")):
        cases.append((f"only {cut} bytes", good[:cut],
                      f"its header gives a length of {len(good)} bytes, where the file has {cut}"))
        cases.append((f"only {cut} bytes and its length", good[:8] + struct.pack("<I", cut) +
                      good[12:cut], wanted))

    def changed(what, change, wanted):
        doc, binary = crafted_glb()
        binary = bytearray(binary)
        change(doc, binary)
        cases.append((what, glb_bytes(doc, bytes(binary)), wanted))

    # The first primitive's views 0 to 3 (108, 108, 72 and 60 bytes) hold its positions, normals,
    # texture coordinates and indices, of accessors 0 to 3; the second's are 4 to 7.
    prim = "of primitive 0 of mesh 0"
    changed("a view past the BIN chunk",
            lambda doc, _: doc["bufferViews"][3].update(byteOffset=544),
            "buffer view 3, 60 bytes from byte 544, goes beyond the BIN chunk's 576 bytes")
    changed("an accessor past its view, into the next",
            lambda doc, _: doc["accessors"][0].update(count=10),
            f"accessor 0, the positions {prim}, 10 elements of 12 bytes from byte 0 of buffer "
            "view 0, does not fit in the view's 108 bytes")
    changed("an accessor past its view by its offset",
            lambda doc, _: doc["accessors"][2].update(byteOffset=8),
            f"accessor 2, the texcoords {prim}, 9 elements of 8 bytes from byte 8 of buffer view "
            "2, does not fit in the view's 72 bytes")
    changed("an index past the vertices",
            lambda doc, binary: struct.pack_into("<I", binary, 288 + 4 * 4, 9),
            f"index 4 of accessor 3, the indices {prim}, is 9, beyond its 9 vertices")
    changed("a negative view number", lambda doc, _: doc["accessors"][1].update(bufferView=-1),
            f"the buffer view of accessor 1, the normals {prim}, is -1, not one of the file's 8 "
            "buffer views")
    changed("positions of another component type",
            lambda doc, _: doc["accessors"][0].update(componentType=5123),
            f"accessor 0, the positions {prim}, is VEC3 of component type 5123, where VEC3 of "
            "5126 belongs")
    changed("fewer normals than vertices", lambda doc, _: doc["accessors"][1].update(count=8),
            f"accessor 1, the normals {prim}, has 8 elements for 9 vertices")
    changed("indices that are no whole triangles",
            lambda doc, _: doc["accessors"][7].update(count=17),
            "accessor 7, the indices of primitive 1 of mesh 0, holds 17 indices")
    return cases


def json_bytes(doc):
    import json

    text = json.dumps(doc).encode()
    return text + b" " * (-len(text) % 4)


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


try:
    main()
finally:
    shutil.rmtree(work, ignore_errors=True)
