# Imports structure BSP tags into Blender: each tag goes through vellumar-convert to a GLB in a
# temporary folder, and mesh.py builds the level from that GLB as Blender's glTF importer would,
# in a fraction of its time. The same files install as a legacy add-on (bl_info, Blender 3.4 on)
# and as an extension (blender_manifest.toml, 4.2 on).
import os
import shutil
import subprocess
import tempfile

import bpy
from bpy.props import BoolProperty, CollectionProperty, StringProperty
from bpy_extras.io_utils import ImportHelper

bl_info = {
    "name": "Vellumar structure BSP tags",
    "author": "Vellumar developers",
    "version": (0, 1, 0),
    "blender": (3, 4, 0),
    "location": "File > Import > Structure BSP tag (.scenario_structure_bsp)",
    "description": "Imports the render geometry of scenario_structure_bsp tags through "
    "vellumar-convert",
    "category": "Import-Export",
}

CONVERTER = "vellumar-convert" + (".exe" if os.name == "nt" else "")
# Where a platform package carries the converter built for it.
OWN_CONVERTER = os.path.join(os.path.dirname(__file__), "bin", CONVERTER)
NUMPY_MISSING = ("The add-on needs numpy, which this Blender's Python lacks: install it (on Debian "
                 "and Ubuntu: apt-get install python3-numpy)")


class ConverterNotFound(Exception):
    pass


class VellumarPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__

    converter: StringProperty(
        name="Converter",
        description="vellumar-convert to run; when empty, the one inside the add-on, else one "
        "on PATH, else the one in the Windows install folder",
        subtype="FILE_PATH",
    )

    def draw(self, context):
        self.layout.prop(self, "converter")


def find_converter(context):
    prefs = context.preferences.addons[__package__].preferences
    chosen = bpy.path.abspath(prefs.converter) if prefs.converter else ""
    if chosen:
        # A path set by hand that does not work is a mistake to show, not to cover up with
        # another converter found elsewhere.
        if not os.path.isfile(chosen):
            raise ConverterNotFound(f"The converter set in the add-on's preferences, {chosen}, "
                                    "is not a file")
        return chosen
    if os.path.isfile(OWN_CONVERTER):
        # Blender 4.3's extension install unpacks it without its execute bit.
        # Where that cannot be undone, running it says why.
        if os.name != "nt" and not os.access(OWN_CONVERTER, os.X_OK):
            try:
                os.chmod(OWN_CONVERTER, os.stat(OWN_CONVERTER).st_mode | 0o111)
            except OSError:
                pass
        return OWN_CONVERTER
    found = shutil.which(CONVERTER)
    if found:
        return found
    if os.name == "nt" and os.environ.get("ProgramFiles"):
        installed = os.path.join(os.environ["ProgramFiles"], "Vellumar", CONVERTER)
        if os.path.isfile(installed):
            return installed
    raise ConverterNotFound(f"{CONVERTER} was found neither inside the add-on nor on PATH nor in "
                            "the install folder: install the add-on's package for this system "
                            "(vellumar-blender-VERSION-windows-x64.zip or -linux-x64.zip), which "
                            "holds it, or set its path in the add-on's preferences")


def convert(converter, tag, out, normals, texcoords):
    """Returns None when the GLB was written, else the converter's message."""
    command = [converter, "--glb"]
    if not normals:
        command.append("--no-normals")
    if not texcoords:
        command.append("--no-texcoords")
    command += ["-o", out, "--", tag]
    try:
        # No console window flashes up for each tag on Windows.
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              creationflags=getattr(subprocess, "CREATE_NO_WINDOW", 0))
    except OSError as e:
        return f"{converter} could not be started: {e.strerror or e}"
    if done.returncode == 0:
        return None
    message = done.stderr.decode("utf-8", "replace").strip()
    return message or f"{converter} failed on {tag} with exit status {done.returncode}"


def load_builder():
    """The mesh builder, or None when this Blender's Python has no numpy."""
    try:
        from . import glb, mesh
    except ImportError as e:
        if e.name != "numpy":
            raise
        return None
    return glb, mesh


# What an import adds: whatever is new after one that failed is taken out again.
def data_blocks():
    return {d for kind in ("objects", "meshes", "materials") for d in getattr(bpy.data, kind)}


def build_tag(glb, mesh, path, name, split):
    """The objects of one converted tag, linked nowhere yet."""
    materials, primitives = glb.read(path)
    if primitives is None:
        # The importer's empty object for a node without a mesh.
        return [bpy.data.objects.new(name, None)]
    # Materials are made in the order the faces first use them, as the glTF importer makes them.
    made = {}
    for p in primitives:
        if p["material"] not in made:
            made[p["material"]] = mesh.make_material(*materials[p["material"]]) \
                if p["material"] is not None else None
    # A split object gets normals and UVs where the whole one would, so that they are the same.
    has = [any(key in p for p in primitives) for key in ("normals", "texcoords")]
    if split and primitives:
        groups = {}
        for p in primitives:
            groups.setdefault(p["material"], []).append(p)
        objects = []
        for material, group in groups.items():
            own = made[material]
            part = mesh.build(own.name if own else name, group, [0] * len(group), *has)
            part.materials.append(own)
            objects.append(bpy.data.objects.new(part.name, part))
        return objects
    # A slot per material, in the same order.
    slots = list(made)
    whole = mesh.build(name, primitives, [slots.index(p["material"]) for p in primitives], *has)
    for material in slots:
        whole.materials.append(made[material])
    return [bpy.data.objects.new(name, whole)]


def show(context, objects):
    """Links the new objects into the scene and makes them the selection, the first active."""
    if context.mode != "OBJECT":
        bpy.ops.object.mode_set(mode="OBJECT")
    if bpy.ops.object.select_all.poll():
        bpy.ops.object.select_all(action="DESELECT")
    for o in objects:
        context.scene.collection.objects.link(o)
        o.select_set(True)
    if objects:
        context.view_layer.objects.active = objects[0]


class ImportVellumar(bpy.types.Operator, ImportHelper):
    """Import the render geometry of structure BSP tags"""

    bl_idname = "import_scene.vellumar"
    bl_label = "Import Structure BSP tag"
    bl_options = {"REGISTER", "UNDO"}

    filename_ext = ".scenario_structure_bsp"
    filter_glob: StringProperty(default="*.scenario_structure_bsp", options={"HIDDEN"})
    files: CollectionProperty(type=bpy.types.OperatorFileListElement,
                              options={"HIDDEN", "SKIP_SAVE"})
    directory: StringProperty(subtype="DIR_PATH", options={"HIDDEN", "SKIP_SAVE"})

    export_normals: BoolProperty(name="Export Normals", default=True,
                                 description="Bring in the tag's vertex normals")
    export_texcoords: BoolProperty(name="Export Texture Coords", default=True,
                                   description="Bring in the tag's texture coordinates")
    split_by_material: BoolProperty(
        name="Split by Material", default=False,
        description="One object per material, named after it, instead of one object with a slot "
        "per material")

    def tags(self):
        named = [f.name for f in self.files if f.name]
        if named:
            return [os.path.join(self.directory, name) for name in named]
        return [self.filepath]

    def invoke(self, context, event):
        # A tag dropped on the viewport arrives with its folder and name already set.
        if self.directory and any(f.name for f in self.files):
            return self.execute(context)
        return super().invoke(context, event)

    def execute(self, context):
        try:
            converter = find_converter(context)
        except ConverterNotFound as e:
            self.report({"ERROR"}, str(e))
            return {"CANCELLED"}
        builder = load_builder()
        if builder is None:
            self.report({"ERROR"}, NUMPY_MISSING)
            return {"CANCELLED"}
        tags = self.tags()
        # A scanner on Windows may still hold a GLB just read: the import has succeeded all the
        # same, and what is left goes with the system's other temporaries.
        with tempfile.TemporaryDirectory(prefix="vellumar-", ignore_cleanup_errors=True) as folder:
            # Every tag is converted before any is built, and the objects are linked only once
            # all are, so that one that fails leaves the scene, its selection and its active
            # object as they were.
            glbs = []
            for i, tag in enumerate(tags):
                glb = os.path.join(folder, f"{i}.glb")
                failed = convert(converter, tag, glb, self.export_normals, self.export_texcoords)
                if failed:
                    self.report({"ERROR"}, failed)
                    return {"CANCELLED"}
                glbs.append(glb)
            before = data_blocks()
            objects = []
            try:
                for tag, glb in zip(tags, glbs):
                    name = os.path.splitext(os.path.basename(tag))[0]
                    objects += build_tag(*builder, glb, name, self.split_by_material)
            except Exception as e:
                bpy.data.batch_remove(data_blocks() - before)
                if not isinstance(e, (builder[0].BadGlb, OSError, MemoryError)):
                    raise
                self.report({"ERROR"}, f"The converter's GLB of {tag} could not be built: {e}")
                return {"CANCELLED"}
        show(context, objects)
        self.report({"INFO"}, f"Imported {len(tags)} tag(s)")
        return {"FINISHED"}


def menu_import(self, context):
    self.layout.operator(ImportVellumar.bl_idname,
                         text="Structure BSP tag (.scenario_structure_bsp)")


classes = [VellumarPreferences, ImportVellumar]
if hasattr(bpy.types, "FileHandler"):
    class IO_FH_vellumar(bpy.types.FileHandler):
        """Imports a tag dropped on the 3D viewport (Blender 4.1 on)."""

        bl_idname = "IO_FH_vellumar"
        bl_label = "Structure BSP tag"
        bl_import_operator = ImportVellumar.bl_idname
        bl_file_extensions = ".scenario_structure_bsp"

        @classmethod
        def poll_drop(cls, context):
            return context.area is not None and context.area.type == "VIEW_3D"

    classes.append(IO_FH_vellumar)


def register():
    for c in classes:
        bpy.utils.register_class(c)
    bpy.types.TOPBAR_MT_file_import.append(menu_import)


def unregister():
    bpy.types.TOPBAR_MT_file_import.remove(menu_import)
    for c in reversed(classes):
        bpy.utils.unregister_class(c)
