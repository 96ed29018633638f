// The page's conversions, off its main thread: each message names a call of the core and its
// arguments, and is answered with the result or the error, and meanwhile with progress.
import { startCore } from './core.mjs';

let current = null;
let lastFile = null;
// A core that cannot start (its .wasm not loaded) leaves this worker nothing to do: the page is
// told, and starts another for its next call.
const ready = startCore({
  onProgress: (done, total) => postMessage({ id: current, progress: [done, total] }),
});
ready.catch((e) => postMessage({ failure: `the converter could not be loaded: ${e?.message ?? e}` }));

// Messages are handled one at a time, in order, since the core holds one tag.
let queue = Promise.resolve();
self.onmessage = ({ data: { id, call, input, again, options } }) => {
  queue = queue.then(async () => {
    try {
      const core = await ready;
      // The same file as the last message's arrives as a new Blob; the core knows only the old one.
      const tag = again ? lastFile : input;
      lastFile = tag instanceof Blob ? tag : null;
      current = id;
      const result = call === 'materials' ? await core.materials(tag) : await core[call](tag, options);
      // Blobs are passed by reference; bytes are handed over rather than copied.
      const transfer = call === 'convert' ? [result.data.buffer, ...(result.mtl ? [result.mtl.buffer] : [])] : [];
      postMessage({ id, result }, transfer);
    } catch (e) {
      const error = { number: e?.number, description: e?.description, name: e?.name, message: String(e?.message ?? e) };
      postMessage({ id, error });
    }
  });
};
