// The page's conversions, off its main thread: each message names a call of the core and its
// arguments, and is answered with the result or the error, and meanwhile with progress.
import { startCore } from './core.mjs';

let current = null;
const ready = startCore({
  onProgress: (done, total) => postMessage({ id: current, progress: [done, total] }),
});

// Messages are handled one at a time, in order, since the core holds one tag.
let queue = Promise.resolve();
self.onmessage = ({ data: { id, call, input, options } }) => {
  queue = queue.then(async () => {
    try {
      const core = await ready;
      const bytes = input instanceof Blob ? new Uint8Array(await input.arrayBuffer()) : input;
      current = id;
      const result = call === 'materials' ? core.materials(bytes) : core.convert(bytes, options);
      const transfer = call === 'convert' ? [result.data.buffer, ...(result.mtl ? [result.mtl.buffer] : [])] : [];
      postMessage({ id, result }, transfer);
    } catch (e) {
      postMessage({ id, error: { number: e.number, description: e.description, message: String(e.message ?? e) } });
    }
  });
};
