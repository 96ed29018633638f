// The 3D view on a thread of its own: the page hands over its canvas and then sends what the
// user does; drawing a big level here never holds up the page's list, buttons or downloads.
import { LevelView, answer } from './view.mjs';

let view = null;
self.onmessage = async ({ data }) => {
  if (data.type !== 'start') {
    const reply = await answer(view, data);
    if (reply) postMessage(reply);
    return;
  }
  try {
    view = new LevelView(data.canvas);
  } catch (e) {
    postMessage({ type: 'failed', id: data.id, message: String(e.message ?? e) });
  }
};
