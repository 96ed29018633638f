// The 3D view: the level's GLB drawn with three.js, its materials' colours lit from the camera,
// framed to fit, turned and zoomed on request. It draws on a canvas or an OffscreenCanvas, so it
// runs in view-worker.mjs where the browser can, and on the page's thread where it cannot; it
// draws only when something changed, never in a loop.
import * as THREE from './three/build/three.module.js';
import { GLTFLoader } from './three/examples/jsm/loaders/GLTFLoader.js';

// Answers one of the page's messages, wherever the view runs: with the triangles drawn for a
// show, with the failure for a message the view could not carry out, with nothing otherwise.
export async function answer(view, message) {
  try {
    switch (message.type) {
      case 'resize':
        view.resize(message.width, message.height, message.ratio);
        break;
      case 'show':
        return { type: 'shown', id: message.id, triangles: await view.show(message.glb) };
      case 'orbit':
        view.orbit(message.dx, message.dy);
        break;
      case 'zoom':
        view.zoom(message.factor);
        break;
      case 'reset':
        view.reset();
        break;
      case 'clear':
        view.clear();
        break;
    }
  } catch (e) {
    return { type: 'failed', id: message.id, message: String(e.message ?? e) };
  }
  return null;
}

const nextFrame = (draw) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(draw) : setTimeout(draw, 16);

export class LevelView {
  constructor(canvas) {
    // Without a GPU (SwiftShader) every sample costs; the view is for looking, not for print.
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: false });
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x20242c);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 100);
    // The light comes from the camera, so that whatever is turned towards the viewer is lit.
    const light = new THREE.DirectionalLight(0xffffff, 2.0);
    light.position.set(0.3, 0.5, 1);
    this.camera.add(light);
    this.scene.add(this.camera, new THREE.HemisphereLight(0xffffff, 0x50505a, 1.0));
    this.level = null;
    this.center = new THREE.Vector3();
    this.radius = 1;
    this.reset();
    this.queued = false;
    this.firstFrame = null;
  }

  resize(width, height, ratio) {
    this.renderer.setPixelRatio(ratio);
    this.renderer.setSize(Math.max(1, width), Math.max(1, height), false);
    this.camera.aspect = Math.max(1, width) / Math.max(1, height);
    this.draw();
  }

  // Shows the GLB in the Blob glb instead of the level before, and resolves with its triangle count
  // once its first frame is drawn.
  async show(glb) {
    // A later level may be given while this one is read: only the last given is shown.
    const ticket = (this.lastShown = (this.lastShown ?? 0) + 1);
    const gltf = await new GLTFLoader().parseAsync(await glb.arrayBuffer(), '');
    if (ticket !== this.lastShown) return 0;
    this.clear();
    let triangles = 0;
    gltf.scene.traverse((node) => {
      if (!node.isMesh) return;
      const geometry = node.geometry;
      triangles += (geometry.index ? geometry.index.count : geometry.attributes.position.count) / 3;
      // The material's colour, lit simply: physically based shading costs several times more per
      // pixel, which a software renderer feels on a big level. A level is seen from inside too;
      // a material whose normals the tag left out is shaded flat.
      const colour = node.material.color;
      node.material.dispose();
      node.material = new THREE.MeshLambertMaterial({
        color: colour,
        side: THREE.DoubleSide,
        flatShading: !geometry.attributes.normal,
      });
    });
    this.level = gltf.scene;
    this.scene.add(this.level);
    const box = new THREE.Box3().setFromObject(this.level);
    if (box.isEmpty()) {
      this.center.set(0, 0, 0);
      this.radius = 1;
    } else {
      const sphere = box.getBoundingSphere(new THREE.Sphere());
      this.center.copy(sphere.center);
      this.radius = Math.max(sphere.radius, 1e-6);
    }
    this.reset();
    const drawn = new Promise((resolve) => (this.firstFrame = resolve));
    this.draw();
    await drawn;
    return triangles;
  }

  clear() {
    if (!this.level) return;
    this.scene.remove(this.level);
    this.level.traverse((node) => {
      if (!node.isMesh) return;
      node.geometry.dispose();
      node.material.dispose();
    });
    this.level = null;
    this.draw();
  }

  // Seen whole, from above at an angle.
  reset() {
    this.azimuth = Math.PI / 4;
    this.elevation = 0.6;
    const halfFov = THREE.MathUtils.degToRad(this.camera.fov / 2);
    this.distance = (this.radius / Math.sin(halfFov)) * 1.05;
    this.draw();
  }

  // Turns by dx, dy in pixels' worth of angle.
  orbit(dx, dy) {
    this.azimuth -= dx * 0.01;
    this.elevation = THREE.MathUtils.clamp(this.elevation + dy * 0.01, -1.55, 1.55);
    this.draw();
  }

  zoom(factor) {
    this.distance = THREE.MathUtils.clamp(this.distance * factor, this.radius * 0.02, this.radius * 50);
    this.draw();
  }

  draw() {
    if (this.queued) return;
    this.queued = true;
    nextFrame(() => {
      this.queued = false;
      this.render();
    });
  }

  render() {
    const c = Math.cos(this.elevation);
    this.camera.position.set(
      this.center.x + this.distance * c * Math.sin(this.azimuth),
      this.center.y + this.distance * Math.sin(this.elevation),
      this.center.z + this.distance * c * Math.cos(this.azimuth),
    );
    this.camera.near = this.radius * 0.002;
    this.camera.far = this.distance + this.radius * 2;
    this.camera.updateProjectionMatrix();
    this.camera.lookAt(this.center);
    this.renderer.render(this.scene, this.camera);
    if (this.firstFrame) {
      // In the view's own worker, reading a pixel waits until the frame is really drawn; on the
      // page's thread it would hold up the page as long, so there the frame counts as sent.
      if (typeof window === 'undefined') {
        const gl = this.renderer.getContext();
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
      }
      this.firstFrame();
      this.firstFrame = null;
    }
  }
}
