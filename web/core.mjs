// The WebAssembly core behind plain functions: the tag's bytes go into the module's memory, the
// result comes out as bytes. Runs wherever the conversion runs: in the page's worker, or in node.
import createCore from './vellumar-core.mjs';

// The converter's error, with its number and description.
export function tagError(number, description) {
  const error = new Error(`Error ${number}: ${description}`);
  error.number = number;
  error.description = description;
  return error;
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('a tag is given as a Uint8Array, an ArrayBuffer or a Blob (a File)');
}

// A string in the module's memory for one call.
function withString(core, text, use) {
  const size = core.lengthBytesUTF8(text) + 1;
  const at = core._malloc(size);
  if (!at) throw tagError(7, 'Out of memory');
  try {
    core.stringToUTF8(text, at, size);
    return use(at);
  } finally {
    core._free(at);
  }
}

// moduleOptions go to the Emscripten module: wasmBinary under node, onProgress(done, total)
// for the sections converted so far.
export async function startCore(moduleOptions = {}) {
  const core = await createCore(moduleOptions);
  const check = (number) => {
    if (number !== 0) throw tagError(number, core.UTF8ToString(core._vellumar_error()));
  };
  // One call at a time: each loads into and converts from the one tag the module holds.
  let queue = Promise.resolve();
  const oneAtATime = (call) => (...args) => {
    const result = queue.then(() => call(...args));
    queue = result.catch(() => {});
    return result;
  };
  // A tag given again as the same file is not read and loaded again: a Blob's bytes cannot change.
  let loadedBlob = null;
  const load = async (input) => {
    if (input instanceof Blob && input === loadedBlob) return;
    loadedBlob = null;
    const bytes = input instanceof Blob ? new Uint8Array(await input.arrayBuffer()) : bytesOf(input);
    const at = core._vellumar_tag_buffer(bytes.length);
    if (!at) check(7);
    core.HEAPU8.set(bytes, at);
    check(core._vellumar_load());
    if (input instanceof Blob) loadedBlob = input;
  };
  // Copied out of the module's memory, which the next call reuses.
  const copy = (at, size) => core.HEAPU8.slice(at, at + size);

  return {
    materials: oneAtATime(async (input) => {
      await load(input);
      const names = [];
      const count = core._vellumar_material_count();
      for (let i = 0; i < count; ++i) names.push(core.UTF8ToString(core._vellumar_material_name(i)));
      return names;
    }),

    convert: oneAtATime(async (input, options = {}) => {
      const { format = 'obj', normals = true, texcoords = true, mtl = false, name = 'tag' } = options;
      if (format !== 'obj' && format !== 'glb') throw new TypeError(`format is "obj" or "glb", not "${format}"`);
      if (mtl && format === 'glb') throw new TypeError('a GLB holds its materials itself: mtl is for the OBJ only');
      await load(input);
      try {
        withString(core, String(name), (nameAt) =>
          check(core._vellumar_convert(format === 'glb', !!normals, !!texcoords, !!mtl, nameAt)),
        );
        let size = 0;
        const count = core._vellumar_piece_count();
        for (let i = 0; i < count; ++i) size += core._vellumar_piece_size(i);
        const data = new Uint8Array(size);
        for (let i = 0, at = 0; i < count; ++i) {
          const piece = core._vellumar_piece_size(i);
          data.set(core.HEAPU8.subarray(core._vellumar_piece_data(i), core._vellumar_piece_data(i) + piece), at);
          at += piece;
        }
        if (!mtl) return { data, mtl: null, mtlName: null };
        return {
          data,
          mtl: copy(core._vellumar_mtl_text(), core._vellumar_mtl_size()),
          mtlName: core.UTF8ToString(core._vellumar_mtl_name()),
        };
      } finally {
        core._vellumar_drop_result();
      }
    }),
  };
}
