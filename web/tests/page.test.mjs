// The page in headless Chromium against the native converter: a tag chosen with "Open tag" lists
// the converter's names, shows the level in 3D and downloads the converter's files for every
// option set; a damaged tag shows the converter's error and leaves the earlier tag loaded; and no
// request leaves the page's own folder.
//   node --test page.test.mjs   with VELLUMAR_CONVERT, SAMPLE_TAG and WEB_DIR set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { downloadInto, launch, serve } from './browser.mjs';

const { VELLUMAR_CONVERT: convert, SAMPLE_TAG: sample, WEB_DIR: web } = process.env;
const work = mkdtempSync(join(tmpdir(), 'vellumar-web-page-'));
const server = await serve(web);
const browser = await launch();
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// Completed downloads, by the name the page gave them.
function watchDownloads(session) {
  const names = new Map();
  const done = [];
  let wake = () => {};
  session.on('Browser.downloadWillBegin', (e) => names.set(e.guid, e.suggestedFilename));
  session.on('Browser.downloadProgress', (e) => {
    if (e.state !== 'completed') return;
    done.push(names.get(e.guid));
    wake();
  });
  return async (count) => {
    while (done.length < count) await new Promise((resolve) => (wake = resolve));
    return done.splice(0, count).sort();
  };
}

// A control by its accessible name and role, as assistive technology finds it.
const aria = (name, role) => `::-p-aria([name="${name}"][role="${role}"])`;

async function setBox(page, name, ticked) {
  const box = await page.$(aria(name, 'checkbox'));
  if ((await box.evaluate((b) => b.checked)) !== ticked) await box.click();
}

// The share of the view's pixels that are not its background, counted in a blank page, since
// the page's own policy lets it read no picture it did not make.
async function drawnShare(page, blank) {
  const canvas = await page.$('#view');
  const png = await canvas.screenshot({ encoding: 'base64' });
  return blank.evaluate(async (data) => {
    const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    let drawn = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const off = Math.abs(pixels[i] - 0x20) + Math.abs(pixels[i + 1] - 0x24) + Math.abs(pixels[i + 2] - 0x2c);
      if (off > 24) ++drawn;
    }
    return drawn / (pixels.length / 4);
  }, png);
}

test('the page lists, shows and converts a tag as the converter does', async () => {
  const blank = await browser.newPage();
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // A policy violation or a missing file shows here; the driver's own warnings about WebGL do not.
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  const origin = new URL(server.url).origin;
  const outside = [];
  page.on('request', (r) => /^(blob|data):/.test(r.url()) || r.url().startsWith(`${origin}/`) || outside.push(r.url()));
  await page.setViewport({ width: 1200, height: 800 });
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready]');

  // The controls by their accessible names, as they start.
  assert.equal(await page.$eval(aria('Export Normals', 'checkbox'), (b) => b.checked), true);
  assert.equal(await page.$eval(aria('Export Texture Coords', 'checkbox'), (b) => b.checked), true);
  assert.equal(await page.$eval(aria('With materials (.mtl)', 'checkbox'), (b) => b.checked), false);
  assert.deepEqual(
    await page.$eval(aria('Format', 'combobox'), (s) => [...s.options].map((o) => o.textContent)),
    ['Wavefront Object (*.obj)', 'glTF Binary (*.glb)'],
  );
  assert.equal(await page.$eval(aria('Convert!', 'button'), (b) => b.disabled), true);
  assert.ok(await page.$(aria('Material List', 'listbox')));
  assert.ok(await page.$(aria('Progress', 'progressbar')));
  // The file input's button is the browser's own, outside the page's elements: found in the tree.
  const named = [];
  const walk = (node) => (named.push(`${node.role} ${node.name}`), node.children?.forEach(walk));
  walk(await page.accessibility.snapshot());
  assert.ok(named.includes('button Open tag'), named.join('\n'));

  const tag = join(work, 'my tower é.scenario_structure_bsp');
  copyFileSync(sample, tag);
  const drawn = page.evaluate(() => new Promise((resolve) => document.addEventListener('vellumar:drawn', resolve)));
  await (await page.$('#open')).uploadFile(tag);
  const names = execFileSync(convert, ['--list', tag]).toString().split('\n').slice(0, -1);
  await page.waitForFunction((n) => document.getElementById('materials').options.length === n, {}, names.length);
  assert.deepEqual(await page.$eval(aria('Material List', 'listbox'), (s) => [...s.options].map((o) => o.textContent)), names);

  // The 3D view shows the level: a good part of it is not background.
  await drawn;
  let share = 0;
  for (let tries = 0; tries < 20 && share < 0.05; ++tries) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    share = await drawnShare(page, blank);
  }
  assert.ok(share >= 0.05, `only ${share} of the view is drawn`);

  const session = await downloadInto(browser, work);
  const downloaded = watchDownloads(session);
  for (const format of ['obj', 'glb']) {
    for (const normals of [true, false]) {
      for (const texcoords of [true, false]) {
        for (const mtl of format === 'obj' ? [false, true] : [false]) {
          const folder = mkdtempSync(join(work, 'download-'));
          await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
          await page.select(aria('Format', 'combobox'), format);
          await setBox(page, 'Export Normals', normals);
          await setBox(page, 'Export Texture Coords', texcoords);
          if (format === 'obj') await setBox(page, 'With materials (.mtl)', mtl);
          else assert.equal(await page.$eval(aria('With materials (.mtl)', 'checkbox'), (b) => b.disabled), true);
          await page.click(aria('Convert!', 'button'));
          const files = await downloaded(mtl ? 2 : 1);

          const reference = mkdtempSync(join(work, 'reference-'));
          copyFileSync(tag, join(reference, 'my tower é.scenario_structure_bsp'));
          const args = [
            ...(format === 'glb' ? ['--glb'] : []),
            ...(normals ? [] : ['--no-normals']),
            ...(texcoords ? [] : ['--no-texcoords']),
            ...(mtl ? ['--mtl'] : []),
          ];
          execFileSync(convert, [...args, 'my tower é.scenario_structure_bsp'], { cwd: reference });
          const want = readdirSync(reference).filter((f) => !f.endsWith('.scenario_structure_bsp')).sort();
          assert.deepEqual(files, want, args.join(' '));
          for (const file of want)
            assert.ok(readFileSync(join(folder, file)).equals(readFileSync(join(reference, file))), `${file} ${args.join(' ')}`);
        }
      }
    }
  }

  // A damaged tag: the converter's error in the alert, and the earlier tag still listed and
  // converted.
  const damaged = join(work, 'damaged.scenario_structure_bsp');
  writeFileSync(damaged, readFileSync(sample).subarray(0, 700));
  const run = spawnSync(convert, ['--list', damaged]);
  const [, number, description] = /: error (\d+): (.*)\n$/.exec(run.stderr.toString());
  await (await page.$('#open')).uploadFile(damaged);
  await page.waitForFunction(() => document.querySelector('[role="alert"]').textContent !== '');
  assert.equal(await page.$eval('[role="alert"]', (a) => a.textContent), `Error ${number}: ${description}`);
  assert.deepEqual(await page.$eval(aria('Material List', 'listbox'), (s) => [...s.options].map((o) => o.textContent)), names);
  const folder = mkdtempSync(join(work, 'download-'));
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  await page.select(aria('Format', 'combobox'), 'glb');
  await page.click(aria('Convert!', 'button'));
  assert.deepEqual(await downloaded(1), ['my tower é.glb']);
  assert.equal(await page.$eval('[role="alert"]', (a) => a.textContent), '');

  assert.deepEqual(problems, []);
  assert.deepEqual(outside, []);
  assert.ok(server.requests.includes('/vellumar-core.wasm'), server.requests.join(' '));
  await page.close();
});

test.after(async () => {
  await browser.close();
  server.close();
});
