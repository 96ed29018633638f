// The page in headless Chromium against the native converter: a tag chosen with "Open tag" lists
// the converter's names, shows the level in 3D and downloads the converter's files for every
// option set (a pair, and several tags, as one ZIP of them); the list and the view follow each
// other; a damaged tag shows the converter's error and leaves the other tags loaded; a picture
// is a PNG of the view; the page works offline after one visit and fits a phone; and no request
// leaves the page's own folder. Every wait has a deadline that names what it waited for.
//   node --test page.test.mjs   with VELLUMAR_CONVERT, SAMPLE_TAG and WEB_DIR set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { unzipSync } from 'fflate';
import { downloadInto, launch, serve, waitFor, watchDownloads, within } from './browser.mjs';

const { VELLUMAR_CONVERT: convert, SAMPLE_TAG: sample, WEB_DIR: web } = process.env;
const work = mkdtempSync(join(tmpdir(), 'vellumar-web-page-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const server = await serve(web);
const browser = await launch();
const blank = await browser.newPage();
const session = await downloadInto(browser, work);
const downloaded = watchDownloads(session);
const minutes = (n) => ({ timeout: n * 60000 });

// The tags: the sample under a name with a space and a letter beyond ASCII, which the OBJ's
// library name and the GLB's node follow, a second copy, and one cut short.
const tagFolder = join(work, 'tags');
mkdirSync(tagFolder);
const tag = join(tagFolder, 'my tower é.scenario_structure_bsp');
const other = join(tagFolder, 'other.scenario_structure_bsp');
const damaged = join(tagFolder, 'damaged.scenario_structure_bsp');
copyFileSync(sample, tag);
copyFileSync(sample, other);
writeFileSync(damaged, readFileSync(sample).subarray(0, 700));
const names = execFileSync(convert, ['--list', tag]).toString().split('\n').slice(0, -1);

// A control by its accessible name and role, as assistive technology finds it.
const aria = (name, role) => `::-p-aria([name="${name}"][role="${role}"])`;

async function setBox(page, name, ticked) {
  const box = await page.$(aria(name, 'checkbox'));
  if ((await box.evaluate((b) => b.checked)) !== ticked) await box.click();
}

// A fresh page of the server's, its failures and requests off its origin kept.
async function openPage(at, viewport = { width: 1200, height: 800 }) {
  const page = await browser.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  // A policy violation or a missing file shows here; the driver's own warnings about WebGL and
  // a refused connection while offline do not.
  page.on('console', (m) => m.type() === 'error' && !/ERR_CONNECTION_REFUSED/.test(m.text()) && page.problems.push(m.text()));
  const origin = new URL(at.url).origin;
  page.outside = [];
  page.on('request', (r) => /^(blob|data):/.test(r.url()) || r.url().startsWith(`${origin}/`) || page.outside.push(r.url()));
  await page.setViewport(viewport);
  await within(60, `the page at ${at.url}`, page.goto(at.url));
  await waitFor(page, 'the page to start', () => document.documentElement.dataset.ready);
  return page;
}

// Opens files with "Open tag" and waits until the last one's level is drawn.
async function openTags(page, files, drawnName = files.at(-1).split('/').pop()) {
  const drawn = page.evaluate(
    (name) => new Promise((resolve) => document.addEventListener('vellumar:drawn', (e) => e.detail.name === name && resolve())),
    drawnName,
  );
  await (await page.$('#open')).uploadFile(...files);
  await within(60, `${drawnName} drawn`, drawn);
}

const listed = (page) => page.$$eval('.material label', (rows) => rows.map((r) => r.textContent));

// The view's pixels as RGB rows, read in a blank page, since the page's own policy lets it read
// no picture it did not make: from a screenshot of the view, or from a PNG's bytes.
async function pixelsOf(png) {
  return blank.evaluate(async (data) => {
    const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const rgba = context.getImageData(0, 0, image.width, image.height).data;
    return { width: image.width, height: image.height, rgb: [...rgba].filter((_, i) => i % 4 !== 3) };
  }, png.toString('base64'));
}
const viewPixels = async (page) => pixelsOf(await (await page.$('#view')).screenshot());
const isBackground = (rgb, i) => Math.abs(rgb[i] - 0x20) + Math.abs(rgb[i + 1] - 0x24) + Math.abs(rgb[i + 2] - 0x2c) <= 24;
function drawnShare({ rgb }) {
  let drawn = 0;
  for (let i = 0; i < rgb.length; i += 3) if (!isBackground(rgb, i)) ++drawn;
  return drawn / (rgb.length / 3);
}
// The share once the view has settled on it: met by until, and the same in two readings in a
// row, since a frame may still be on its way.
async function settledShare(page, until = (share) => share >= 0.05) {
  let share = -1;
  for (let tries = 0; tries < 40; ++tries) {
    const last = share;
    share = drawnShare(await viewPixels(page));
    if (until(share) && share === last) break;
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  return share;
}

// The converter's files for tags converted with args into a folder of its own, by name. A
// .gltf is asked for by its name, one tag at a time.
function converterFiles(args, tags, format = 'obj') {
  const folder = mkdtempSync(join(work, 'reference-'));
  if (format === 'gltf')
    for (const tag of tags) spawnSync(convert, [...args, '-o', join(folder, `${tag.split('/').pop().replace(/\.[^.]*$/, '')}.gltf`), tag]);
  else spawnSync(convert, [...args, ...(format === 'glb' ? ['--glb'] : []), '-o', `${folder}/`, ...tags]);
  return Object.fromEntries(readdirSync(folder).map((name) => [name, readFileSync(join(folder, name))]));
}

// Convert! pressed with the page's options as they are, into a fresh folder: the files as
// downloaded, a ZIP's entries as its files.
async function pressConvert(page, count = 1) {
  const folder = mkdtempSync(join(work, 'download-'));
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  await page.click(aria('Convert!', 'button'));
  const got = await downloaded(count);
  return Object.fromEntries(got.map((name) => [name, readFileSync(join(folder, name))]));
}

function assertSameFiles(got, want, what) {
  assert.deepEqual(Object.keys(got).sort(), Object.keys(want).sort(), what);
  for (const name of Object.keys(want)) assert.ok(Buffer.from(got[name]).equals(want[name]), `${name}: ${what}`);
}

test('the page lists, shows and converts a tag as the converter does', minutes(5), async () => {
  const page = await openPage(server);
  // The controls by their accessible names, as they start.
  assert.equal(await page.$eval(aria('Export Normals', 'checkbox'), (b) => b.checked), true);
  assert.equal(await page.$eval(aria('Export Texture Coords', 'checkbox'), (b) => b.checked), true);
  assert.equal(await page.$eval(aria('With materials (.mtl)', 'checkbox'), (b) => b.checked), false);
  assert.deepEqual(
    await page.$eval(aria('Format', 'combobox'), (s) => [...s.options].map((o) => o.textContent)),
    ['Wavefront Object (*.obj)', 'glTF Binary (*.glb)', 'glTF (*.gltf)'],
  );
  assert.equal(await page.$eval(aria('Convert!', 'button'), (b) => b.disabled), true);
  assert.ok(await page.$(aria('Material List', 'radiogroup')));
  assert.ok(await page.$(aria('Progress', 'progressbar')));
  assert.match(await page.$eval('#view-empty', (p) => (p.hidden ? '' : p.textContent)), /Drop a tag here, or Open tag/);
  // The file input's button is the browser's own, outside the page's elements: found in the tree.
  const named = [];
  const walk = (node) => (named.push(`${node.role} ${node.name}`), node.children?.forEach(walk));
  walk(await page.accessibility.snapshot());
  assert.ok(named.includes('button Open tag'), named.join('\n'));

  await openTags(page, [tag]);
  assert.deepEqual(await listed(page), names);
  assert.ok(await page.$(aria(`Show ${names[0]}`, 'checkbox')));
  // The 3D view shows the level: a good part of it is not background.
  const share = await settledShare(page);
  assert.ok(share >= 0.05, `only ${share} of the view is drawn`);

  for (const format of ['obj', 'glb', 'gltf']) {
    for (const normals of [true, false]) {
      for (const texcoords of [true, false]) {
        for (const mtl of format === 'obj' ? [false, true] : [false]) {
          await page.select(aria('Format', 'combobox'), format);
          await setBox(page, 'Export Normals', normals);
          await setBox(page, 'Export Texture Coords', texcoords);
          if (format === 'obj') await setBox(page, 'With materials (.mtl)', mtl);
          else assert.equal(await page.$eval(aria('With materials (.mtl)', 'checkbox'), (b) => b.disabled), true);
          const args = [
            ...(normals ? [] : ['--no-normals']),
            ...(texcoords ? [] : ['--no-texcoords']),
            ...(mtl ? ['--mtl'] : []),
          ];
          const got = await pressConvert(page);
          const want = converterFiles(args, [tag], format);
          const what = `${format} ${args.join(' ')}`;
          // A pair comes as one ZIP of the two, so that no browser can hold back the second.
          if (mtl || format === 'gltf') assertSameFiles(unzipSync(got['my tower é.zip']), want, what);
          else assertSameFiles(got, want, what);
          assert.match(await page.$eval('#status', (s) => s.textContent), /^Converted my tower é/);
        }
      }
    }
  }

  // A damaged tag: the converter's error in the alert, naming the file, and the earlier tag
  // still listed and converted.
  const run = spawnSync(convert, ['--list', damaged]);
  const [, number, description] = /: error (\d+): (.*)\n$/.exec(run.stderr.toString());
  await (await page.$('#open')).uploadFile(damaged);
  await waitFor(page, 'the alert', () => document.querySelector('[role="alert"]').textContent !== '');
  assert.equal(await page.$eval('[role="alert"]', (a) => a.textContent), `damaged.scenario_structure_bsp: Error ${number}: ${description}`);
  assert.deepEqual(await listed(page), names);
  await page.select(aria('Format', 'combobox'), 'glb');
  assert.deepEqual(Object.keys(await pressConvert(page)), ['my tower é.glb']);
  assert.equal(await page.$eval('[role="alert"]', (a) => a.textContent), '');

  // A file that is no tag at all is told so, beside the converter's own error.
  const png = join(tagFolder, 'picture.png');
  writeFileSync(png, readFileSync(join(web, 'icon.png')));
  await (await page.$('#open')).uploadFile(png);
  await waitFor(page, 'the alert', () => /picture\.png/.test(document.querySelector('[role="alert"]').textContent));
  const [, pngNumber, pngDescription] = /: error (\d+): (.*)\n$/.exec(spawnSync(convert, ['--list', png]).stderr.toString());
  assert.equal(
    await page.$eval('[role="alert"]', (a) => a.innerText),
    `picture.png: Error ${pngNumber}: ${pngDescription}\npicture.png does not look like a structure BSP tag.`,
  );

  assert.deepEqual(page.problems, []);
  assert.deepEqual(page.outside, []);
  assert.ok(server.requests.includes('/vellumar-core.wasm'), server.requests.join(' '));
  await page.close();
});

test('the list and the view follow each other', minutes(3), async () => {
  const page = await openPage(server);
  await openTags(page, [tag]);
  const all = await settledShare(page);
  // A click in the middle of the view selects the material drawn there, and scrolls to it.
  const box = await (await page.$('#view')).boundingBox();
  const x = Math.round(box.width / 2);
  const y = Math.round(box.height / 2);
  // The list one row high and scrolled to its end, so that the row chosen has to be scrolled to.
  await page.$eval('#materials', (list) => {
    list.style.maxHeight = '2rem';
    list.scrollTop = list.scrollHeight;
  });
  const selected = page.evaluate(() => new Promise((resolve) => document.addEventListener('vellumar:selected', (e) => resolve(e.detail.name))));
  await page.mouse.click(box.x + x, box.y + y);
  const picked = await within(30, 'the pick to select a material', selected);
  assert.ok(names.includes(picked) && picked !== names.at(-1), `picked ${picked}`);
  const row = await page.$('.material:has(input[type="radio"]:checked)');
  assert.equal(await row.evaluate((r) => r.querySelector('label').textContent), picked);
  const inList = (r) => {
    const list = r.parentNode.getBoundingClientRect();
    const box = r.getBoundingClientRect();
    return box.top >= list.top - 1 && box.bottom <= list.bottom + 1;
  };
  assert.equal(await row.evaluate(inList), true, 'the list scrolled to the row');
  assert.equal(await page.evaluate(() => scrollY), 0);

  // The pixel clicked is the picked material's: hiding it changes that pixel, and showing only
  // it keeps it and draws less than the whole level.
  const pixelAt = async () => {
    const { width, rgb } = await viewPixels(page);
    return rgb.slice((y * width + x) * 3, (y * width + x) * 3 + 3).join();
  };
  await page.click(aria('Show only selected', 'button'));
  const alone = await settledShare(page, (share) => share < all);
  assert.ok(alone > 0 && alone < all, `shown alone ${alone}, with all ${all}`);
  const isolated = await pixelAt();
  assert.equal(await page.$eval(aria(`Show ${picked}`, 'checkbox'), (b) => b.checked), true);
  assert.equal(await page.$$eval('.material input[type="checkbox"]:checked', (boxes) => boxes.length), names.filter((n) => n === picked).length);
  await page.click(aria(`Show ${picked}`, 'checkbox'));
  await settledShare(page, (share) => share === 0);
  assert.equal(drawnShare(await viewPixels(page)), 0);
  await page.click(aria('Show all', 'button'));
  assert.ok((await settledShare(page, (share) => share >= all * 0.99)) >= all * 0.99);
  await page.click(aria(`Show ${picked}`, 'checkbox'));
  await settledShare(page, (share) => share < all);
  assert.notEqual(await pixelAt(), isolated);

  // A picture is a PNG of the view as it is, named after the tag.
  const folder = mkdtempSync(join(work, 'picture-'));
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  await page.click(aria('Save picture', 'button'));
  assert.deepEqual(await downloaded(1), ['my tower é.png']);
  const picture = readFileSync(join(folder, 'my tower é.png'));
  assert.ok(picture.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'a PNG');
  const pixels = await pixelsOf(picture);
  assert.deepEqual([pixels.width, pixels.height], [Math.round(box.width), Math.round(box.height)]);
  assert.ok(Math.abs(drawnShare(pixels) - drawnShare(await viewPixels(page))) < 0.02);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('several tags, one damaged, convert into one ZIP of the converter\'s files', minutes(3), async () => {
  const page = await openPage(server);
  // The second choice comes while the first is read: it waits its turn.
  await (await page.$('#open')).uploadFile(tag);
  await openTags(page, [other, damaged], 'other.scenario_structure_bsp');
  await waitFor(page, 'the damaged tag\'s error', () => /damaged/.test(document.querySelector('[role="alert"]').textContent));
  assert.match(await page.$eval('[role="alert"]', (a) => a.textContent), /^damaged\.scenario_structure_bsp: Error \d+: /);
  assert.deepEqual(await page.$eval(aria('Tags', 'listbox'), (s) => [...s.options].map((o) => o.textContent)), [
    'my tower é.scenario_structure_bsp',
    'other.scenario_structure_bsp',
  ]);
  await page.select(aria('Tags', 'listbox'), '0');
  await waitFor(page, 'the first tag shown', () => document.getElementById('view-cover').hidden);
  assert.deepEqual(await listed(page), names);

  await page.select(aria('Format', 'combobox'), 'obj');
  await setBox(page, 'With materials (.mtl)', true);
  const got = await pressConvert(page);
  assert.deepEqual(Object.keys(got), ['tags.zip']);
  assertSameFiles(unzipSync(got['tags.zip']), converterFiles(['--mtl'], [tag, other, damaged]), 'three tags, --mtl');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('at 375 x 740 the level is on screen after a load, whole', minutes(2), async () => {
  const page = await openPage(server, { width: 375, height: 740, isMobile: true, hasTouch: true });
  await openTags(page, [tag]);
  const box = await page.$eval('#view', (c) => JSON.parse(JSON.stringify(c.getBoundingClientRect())));
  assert.ok(box.top >= 0 && box.bottom <= 740 && box.right <= 375, JSON.stringify(box));
  assert.equal(await page.evaluate(() => scrollY), 0);
  // Not cropped: the level is drawn, and nothing of it touches the view's edges.
  await settledShare(page);
  const { width, height, rgb } = await viewPixels(page);
  assert.ok(drawnShare({ rgb }) >= 0.02);
  for (let x = 0; x < width; ++x)
    for (const y of [0, height - 1]) assert.ok(isBackground(rgb, (y * width + x) * 3), `drawn at ${x}, ${y}`);
  for (let y = 0; y < height; ++y)
    for (const x of [0, width - 1]) assert.ok(isBackground(rgb, (y * width + x) * 3), `drawn at ${x}, ${y}`);
  await page.close();
});

test('after one visit the page loads and converts offline', minutes(3), async () => {
  const own = await serve(web);
  const page = await openPage(own);
  await within(60, 'the offline worker to take the page', page.evaluate(() => navigator.serviceWorker.ready.then(() => true)));
  await waitFor(page, 'the offline worker to control the page', () => navigator.serviceWorker.controller !== null);
  own.close();
  await within(60, 'the page to load offline', page.reload());
  await waitFor(page, 'the page to start offline', () => document.documentElement.dataset.ready);
  await openTags(page, [tag]);
  await page.select(aria('Format', 'combobox'), 'glb');
  assertSameFiles(await pressConvert(page), converterFiles([], [tag], 'glb'), 'offline GLB');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test.after(async () => {
  await browser.close();
  server.close();
});
