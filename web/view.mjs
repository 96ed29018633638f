// The 3D view: the level's GLB drawn with three.js, its materials' colours lit from the camera,
// framed to fit, turned, panned, zoomed and flown through on request. It draws on a canvas or an
// OffscreenCanvas, so it runs in view-worker.mjs where the browser can, and on the page's thread
// where it cannot; it draws only when something changed or the camera is flying, never idly.
// Every material is one draw group of its own (a mesh per primitive), so that hiding, isolating
// and highlighting change a flag or a colour, never the geometry.
import * as THREE from './three/build/three.module.min.js';
import { GLTFLoader } from './three/examples/jsm/loaders/GLTFLoader.js';

// Answers one of the page's messages, wherever the view runs: with what was asked for (the level
// shown, the material under a point, a picture), with the failure for a message the view could
// not carry out, with nothing otherwise.
export async function answer(view, message) {
  try {
    switch (message.type) {
      case 'resize':
        view.resize(message.width, message.height, message.ratio);
        break;
      case 'show':
        return { type: 'shown', id: message.id, ...(await view.show(message.glb)) };
      case 'orbit':
        view.orbit(message.dx, message.dy);
        break;
      case 'look':
        view.look(message.dx, message.dy);
        break;
      case 'pan':
        view.pan(message.dx, message.dy);
        break;
      case 'zoom':
        view.zoom(message.factor);
        break;
      case 'reset':
        view.reset();
        break;
      case 'fly':
        view.fly(message.move);
        break;
      case 'select':
        view.select(message.name);
        await view.drawn();
        return { type: 'drawn', id: message.id };
      case 'hide':
        view.hide(message.hidden);
        await view.drawn();
        return { type: 'drawn', id: message.id };
      case 'wireframe':
        view.setWireframe(message.on);
        break;
      case 'pick':
        return { type: 'picked', id: message.id, name: view.pick(message.x, message.y) };
      case 'picture':
        return { type: 'picture', id: message.id, png: await view.picture() };
    }
  } catch (e) {
    return { type: 'failed', id: message.id, message: String(e.message ?? e) };
  }
  return null;
}

const nextFrame = (draw) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(draw) : setTimeout(draw, 16);

// How much darker the materials other than the chosen one are drawn, so that it stands out.
const dimmed = 0.25;

export class LevelView {
  constructor(canvas) {
    // Without a GPU (SwiftShader) every sample costs; the view is for looking, not for print.
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: false });
    this.canvas = canvas;
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x20242c);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 100);
    // The light comes from the camera, so that whatever is turned towards the viewer is lit.
    const light = new THREE.DirectionalLight(0xffffff, 2.0);
    light.position.set(0.3, 0.5, 1);
    this.camera.add(light);
    this.scene.add(this.camera, new THREE.HemisphereLight(0xffffff, 0x50505a, 1.0));
    this.level = null;
    // Each material's meshes and the colour the GLB gives it, by the material's name.
    this.groups = new Map();
    this.selected = null;
    this.wireframe = false;
    this.center = new THREE.Vector3();
    this.radius = 1;
    this.target = new THREE.Vector3();
    this.queued = false;
    this.frameWaiting = [];
    this.move = [0, 0, 0];
    this.reset();
  }

  resize(width, height, ratio) {
    this.renderer.setPixelRatio(ratio);
    this.renderer.setSize(Math.max(1, width), Math.max(1, height), false);
    this.camera.aspect = Math.max(1, width) / Math.max(1, height);
    // Until the user moves it, the first view follows the shape of the screen.
    if (this.framed) this.reset();
    this.draw();
  }

  // Shows the GLB in the Blob glb instead of the level before, and resolves with its triangle
  // count and each material's colour (as CSS draws it) once its first frame is drawn.
  async show(glb) {
    // A later level may be given while this one is read: only the last given is shown.
    const ticket = (this.lastShown = (this.lastShown ?? 0) + 1);
    const gltf = await new GLTFLoader().parseAsync(await glb.arrayBuffer(), '');
    if (ticket !== this.lastShown) return { triangles: 0, colours: [] };
    this.clear();
    let triangles = 0;
    gltf.scene.traverse((node) => {
      if (!node.isMesh) return;
      const geometry = node.geometry;
      triangles += (geometry.index ? geometry.index.count : geometry.attributes.position.count) / 3;
      // The material's colour, lit simply: physically based shading costs several times more per
      // pixel, which a software renderer feels on a big level. A level is seen from inside too;
      // a material whose normals the tag left out is shaded flat.
      const { name, color } = node.material;
      node.material.dispose();
      node.material = new THREE.MeshLambertMaterial({
        color,
        side: THREE.DoubleSide,
        flatShading: !geometry.attributes.normal,
        wireframe: this.wireframe,
      });
      if (!this.groups.has(name)) this.groups.set(name, { meshes: [], colour: color.clone() });
      this.groups.get(name).meshes.push(node);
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
    await this.drawn();
    const colours = [...this.groups].map(([name, { colour }]) => [name, `#${colour.getHexString(THREE.SRGBColorSpace)}`]);
    return { triangles, colours };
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
    this.groups.clear();
    this.selected = null;
    this.draw();
  }

  // Seen whole, from above at an angle, fitted in both directions of the screen.
  reset() {
    this.azimuth = Math.PI / 4;
    this.elevation = 0.6;
    this.target.copy(this.center);
    const halfHeight = THREE.MathUtils.degToRad(this.camera.fov / 2);
    const halfWidth = Math.atan(Math.tan(halfHeight) * this.camera.aspect);
    this.distance = (this.radius / Math.sin(Math.min(halfHeight, halfWidth))) * 1.05;
    this.framed = true;
    this.draw();
  }

  // Where the camera looks from the target, as a unit vector.
  direction() {
    const c = Math.cos(this.elevation);
    return new THREE.Vector3(c * Math.sin(this.azimuth), Math.sin(this.elevation), c * Math.cos(this.azimuth));
  }

  // Turns around the target by dx, dy in pixels' worth of angle.
  orbit(dx, dy) {
    this.azimuth -= dx * 0.01;
    this.elevation = THREE.MathUtils.clamp(this.elevation + dy * 0.01, -1.55, 1.55);
    this.moved();
  }

  // Flying, the camera turns where it stands: the target moves round it.
  look(dx, dy) {
    const position = this.target.clone().addScaledVector(this.direction(), this.distance);
    this.azimuth -= dx * 0.005;
    this.elevation = THREE.MathUtils.clamp(this.elevation + dy * 0.005, -1.55, 1.55);
    this.target.copy(position).addScaledVector(this.direction(), -this.distance);
    this.moved();
  }

  // Moves the target and the camera with it, so that what was under the pointer stays under it.
  pan(dx, dy) {
    this.camera.updateMatrixWorld();
    const height = this.canvas.height / this.renderer.getPixelRatio() || 1;
    const perPixel = (2 * this.distance * Math.tan(THREE.MathUtils.degToRad(this.camera.fov / 2))) / height;
    const right = new THREE.Vector3().setFromMatrixColumn(this.camera.matrixWorld, 0);
    const up = new THREE.Vector3().setFromMatrixColumn(this.camera.matrixWorld, 1);
    this.target.addScaledVector(right, -dx * perPixel).addScaledVector(up, dy * perPixel);
    this.moved();
  }

  zoom(factor) {
    this.distance = THREE.MathUtils.clamp(this.distance * factor, this.radius * 0.02, this.radius * 50);
    this.moved();
  }

  // Flying: move is [right, up, forward], each -1, 0 or 1, held until the next call. The camera
  // crosses the level's width in about ten seconds, whatever its size.
  fly(move) {
    const still = this.move.every((m) => m === 0);
    this.move = move;
    if (still && move.some((m) => m !== 0)) {
      this.flownAt = performance.now();
      this.draw();
    }
  }

  flyStep() {
    if (this.move.every((m) => m === 0)) return false;
    const now = performance.now();
    const seconds = Math.min((now - this.flownAt) / 1000, 0.1);
    this.flownAt = now;
    const step = this.radius * 0.2 * seconds;
    const forward = this.direction().negate();
    const right = new THREE.Vector3().crossVectors(forward, THREE.Object3D.DEFAULT_UP).normalize();
    this.target
      .addScaledVector(right, this.move[0] * step)
      .addScaledVector(THREE.Object3D.DEFAULT_UP, this.move[1] * step)
      .addScaledVector(forward, this.move[2] * step);
    this.framed = false;
    return true;
  }

  moved() {
    this.framed = false;
    this.draw();
  }

  // The chosen material drawn as it is, a little brighter, and the others darker; null for none.
  select(name) {
    this.selected = this.groups.has(name) ? name : null;
    for (const [key, { meshes, colour }] of this.groups) {
      for (const mesh of meshes) {
        mesh.material.color.copy(colour);
        if (this.selected !== null && key !== this.selected) mesh.material.color.multiplyScalar(dimmed);
        mesh.material.emissive.copy(colour).multiplyScalar(key === this.selected ? 0.3 : 0);
      }
    }
    this.draw();
  }

  // hidden: the names of the materials not to draw.
  hide(hidden) {
    const off = new Set(hidden);
    for (const [name, { meshes }] of this.groups) for (const mesh of meshes) mesh.visible = !off.has(name);
    this.draw();
  }

  setWireframe(on) {
    this.wireframe = on;
    for (const { meshes } of this.groups.values()) for (const mesh of meshes) mesh.material.wireframe = on;
    this.draw();
  }

  // The name of the material drawn at x, y (CSS pixels from the view's top left), or null. The
  // one pixel is drawn again with each material in a colour of its own, which costs one frame
  // and no search through the triangles.
  pick(x, y) {
    if (!this.level) return null;
    const ratio = this.renderer.getPixelRatio();
    const size = this.renderer.getSize(new THREE.Vector2());
    const names = [...this.groups.keys()];
    const swapped = [];
    const picks = names.map((name, i) => {
      const material = new THREE.MeshBasicMaterial({ side: THREE.DoubleSide, wireframe: this.wireframe });
      // The index as the colour's bytes, untouched by any change of colour space.
      material.color.setRGB(((i + 1) >> 16) / 255, (((i + 1) >> 8) & 255) / 255, ((i + 1) & 255) / 255, THREE.LinearSRGBColorSpace);
      for (const mesh of this.groups.get(name).meshes) {
        swapped.push([mesh, mesh.material]);
        mesh.material = material;
      }
      return material;
    });
    const target = new THREE.WebGLRenderTarget(1, 1);
    const background = this.scene.background;
    const pixel = new Uint8Array(4);
    try {
      this.scene.background = null;
      this.place();
      this.camera.setViewOffset(size.x * ratio, size.y * ratio, Math.floor(x * ratio), Math.floor(y * ratio), 1, 1);
      this.renderer.setRenderTarget(target);
      this.renderer.render(this.scene, this.camera);
      this.renderer.readRenderTargetPixels(target, 0, 0, 1, 1, pixel);
    } finally {
      this.renderer.setRenderTarget(null);
      this.camera.clearViewOffset();
      this.scene.background = background;
      for (const [mesh, material] of swapped) mesh.material = material;
      for (const material of picks) material.dispose();
      target.dispose();
      this.camera.updateProjectionMatrix();
    }
    const index = (pixel[0] << 16) | (pixel[1] << 8) | pixel[2];
    return index > 0 && index <= names.length ? names[index - 1] : null;
  }

  // A PNG of the view as it is now.
  async picture() {
    this.place();
    this.renderer.render(this.scene, this.camera);
    if (typeof this.canvas.convertToBlob === 'function') return this.canvas.convertToBlob({ type: 'image/png' });
    return new Promise((resolve) => this.canvas.toBlob(resolve, 'image/png'));
  }

  // Resolves once the next frame is drawn.
  drawn() {
    this.draw();
    return new Promise((resolve) => this.frameWaiting.push(resolve));
  }

  draw() {
    if (this.queued) return;
    this.queued = true;
    nextFrame(() => {
      this.queued = false;
      if (this.flyStep()) this.draw();
      this.render();
    });
  }

  place() {
    const position = this.target.clone().addScaledVector(this.direction(), this.distance);
    this.camera.position.copy(position);
    this.camera.near = this.radius * 0.002;
    this.camera.far = position.distanceTo(this.center) + this.radius * 2;
    this.camera.updateProjectionMatrix();
    this.camera.lookAt(this.target);
  }

  render() {
    this.place();
    this.renderer.render(this.scene, this.camera);
    if (this.frameWaiting.length > 0) {
      // In the view's own worker, reading a pixel waits until the frame is really drawn; on the
      // page's thread it would hold up the page as long, so there the frame counts as sent.
      if (typeof window === 'undefined') {
        const gl = this.renderer.getContext();
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
      }
      for (const resolve of this.frameWaiting.splice(0)) resolve();
    }
  }
}
