// The 3D view on a thread of its own: the page hands over its canvas and then sends what the
// user does; drawing a big level here never holds up the page's list, buttons or downloads.
import { LevelView } from './view.mjs';

let view = null;
self.onmessage = async ({ data }) => {
  try {
    switch (data.type) {
      case 'start':
        view = new LevelView(data.canvas);
        break;
      case 'resize':
        view.resize(data.width, data.height, data.ratio);
        break;
      case 'show':
        postMessage({ type: 'shown', id: data.id, triangles: await view.show(data.glb) });
        break;
      case 'orbit':
        view.orbit(data.dx, data.dy);
        break;
      case 'zoom':
        view.zoom(data.factor);
        break;
      case 'reset':
        view.reset();
        break;
      case 'clear':
        view.clear();
        break;
    }
  } catch (e) {
    postMessage({ type: 'failed', id: data.id, message: String(e.message ?? e) });
  }
};
