// The page on a big level in headless Chromium against the native converter on one thread: the
// time from choosing the tag (the file input's change event) to its list, to the first frame of its 3D view and to the GLB's
// download (Convert! pressed as soon as the list is there), and the tab's peak memory; then,
// with the level drawn, from a click on a row of the list to the frame that highlights it, and
// from a click in the middle of the view to the list's selection of the material there. Each run
// starts a fresh browser, so that each peak is its own; both sides write a new file, and a
// download counts once Chromium calls it complete and it lies on disk at the converter's size.
//   node bench/web_bench.mjs WEB_DIR TAG CONVERTER [RUNS] [OTHER_WEB_DIR]
// With OTHER_WEB_DIR (a build of another commit, say) its runs alternate with WEB_DIR's, so that
// the two are compared under the same load of the machine.
// TAG is best the benchmark tag (build/bench/gen_bigtag); puppeteer-core comes with web/'s
// packages, as scripts/test-web.sh installs them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { downloadInto, launch, serve, within } from '../web/tests/browser.mjs';

const [web, tag, converter, runsText = '3', other] = process.argv.slice(2);
const runs = Number(runsText);
const work = mkdtempSync(join(tmpdir(), 'vellumar-web-bench-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const peakOf = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const mb = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MB`;

// The converter on one CPU, so on one thread, writing a new GLB each time; run between the
// page's runs, so that both meet the same load of the machine.
const native = [];
function runNative(i) {
  const out = join(work, `native-${i}.glb`);
  const start = performance.now();
  execFileSync('taskset', ['-c', '0', converter, '--glb', '-o', out, tag]);
  native.push(performance.now() - start);
}
runNative(0);
const glbSize = statSync(join(work, 'native-0.glb')).size;

async function run(server, i) {
  const browser = await launch();
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const folder = mkdtempSync(join(work, 'download-'));
  const session = await downloadInto(browser, folder);
  // Wall-clock times, which the page's and this process's clocks share.
  const now = () => performance.timeOrigin + performance.now();
  const downloaded = new Promise((resolve, reject) =>
    session.on('Browser.downloadProgress', (e) => {
      if (e.state !== 'completed') return;
      const at = now();
      const size = statSync(join(folder, 'big.glb'), { throwIfNoEntry: false })?.size;
      if (size === glbSize) resolve(at);
      else reject(new Error(`the download is complete with ${size} bytes on disk, not ${glbSize}`));
    }),
  );
  const seen = {};
  await page.exposeFunction('benchSeen', (what, at) => (seen[what] = at));
  await page.goto(server.url);
  await page.waitForSelector('html[data-ready]');
  await page.select('#format', 'glb');
  await page.evaluate(() => {
    const now = () => performance.timeOrigin + performance.now();
    document.getElementById('open').addEventListener('change', () => window.benchSeen('chosen', now()));
    document.addEventListener('vellumar:listed', () => {
      window.benchSeen('listed', now());
      document.getElementById('convert').click();
    });
    document.addEventListener('vellumar:drawn', () => window.benchSeen('drawn', now()));
  });
  const drawnNow = page.evaluate(() => new Promise((r) => document.addEventListener('vellumar:drawn', r)));
  await (await page.$('#open')).uploadFile(tag);
  const downloadedAt = await within(600, 'the GLB\'s download', downloaded);
  await within(600, 'the first frame', drawnNow);
  // A row a little down the list, then the view's middle, each clicked as a user would; the
  // times are the page's own, from the press to the event. A page from before the list was
  // linked to the view has no such rows.
  const linked = !!(await page.$('.material'));
  if (linked) await page.evaluate(() => {
    const now = () => performance.timeOrigin + performance.now();
    document.getElementById('materials').addEventListener('pointerdown', () => window.benchSeen('row', now()), { once: true, capture: true });
    document.addEventListener('vellumar:highlighted', () => window.benchSeen('highlighted', now()), { once: true });
    document.getElementById('view').addEventListener('pointerdown', () => window.benchSeen('pressed', now()), { once: true });
    document.addEventListener('vellumar:selected', () => window.benchSeen('selected', now()), { once: true });
  });
  if (linked) {
    // The view idle first (the download's frames and the list's growing are behind it), so that
    // the frame timed is the row's own.
    await new Promise((resolve) => setTimeout(resolve, 8000));
    const highlighted = page.evaluate(() => new Promise((r) => document.addEventListener('vellumar:highlighted', r, { once: true })));
    await (await page.$('.material:nth-child(5) label')).click();
    await within(120, 'the row\'s frame', highlighted);
    const box = await (await page.$('#view')).boundingBox();
    const selected = page.evaluate(() => new Promise((r) => document.addEventListener('vellumar:selected', r, { once: true })));
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await within(120, 'the list\'s choice', selected);
  }
  const start = seen.chosen;
  const listed = seen.listed - start;
  const drawn = seen.drawn - start;
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  const renderer = processInfo.filter((p) => p.type === 'renderer').map((p) => peakOf(p.id));
  const gpu = processInfo.filter((p) => p.type === 'GPU').map((p) => peakOf(p.id));
  if (!readFileSync(join(folder, 'big.glb')).equals(readFileSync(join(work, 'native-0.glb'))))
    throw new Error(`${server.folder} downloaded other bytes than the converter wrote`);
  const highlight = linked ? seen.highlighted - seen.row : NaN;
  const pick = linked ? seen.selected - seen.pressed : NaN;
  const result = { listed, drawn, glb: downloadedAt - start, highlight, pick, tab: Math.max(...renderer), gpu: Math.max(0, ...gpu) };
  console.log(`${server.folder}, run ${i + 1}: listed ${listed.toFixed(0)} ms, GLB (${mb(glbSize)}) downloaded ${(downloadedAt - start).toFixed(0)} ms, first frame ${drawn.toFixed(0)} ms, row to frame ${highlight.toFixed(0)} ms, view to row ${pick.toFixed(0)} ms, tab peak ${mb(Math.max(...renderer))}, GPU process peak ${mb(Math.max(0, ...gpu))}`);
  await browser.close();
  return result;
}

const pages = [web, ...(other ? [other] : [])];
const servers = await Promise.all(pages.map(async (folder) => ({ ...(await serve(folder)), folder })));
const results = servers.map(() => []);
for (let i = 0; i < runs; ++i) {
  if (i > 0) runNative(i);
  for (const [n, server] of servers.entries()) results[n].push(await run(server, i));
}
for (const server of servers) server.close();

const one = median(native);
console.log(`medians of ${runs}:`);
console.log(`  native converter, one thread, GLB: ${one.toFixed(0)} ms`);
for (const [n, folder] of pages.entries()) {
  const of = (key) => median(results[n].map((r) => r[key]));
  console.log(`  ${folder}:`);
  console.log(`    choosing the tag to the list: ${of('listed').toFixed(0)} ms`);
  console.log(`    choosing the tag to the GLB's download: ${of('glb').toFixed(0)} ms (${(of('glb') / one).toFixed(2)}x native; aim 4x)`);
  console.log(`    choosing the tag to the first frame: ${of('drawn').toFixed(0)} ms`);
  console.log(`    a click on a row to the frame that highlights it: ${of('highlight').toFixed(0)} ms`);
  console.log(`    a click in the view to the list's selection: ${of('pick').toFixed(0)} ms`);
  console.log(`    tab peak memory: ${mb(of('tab'))}; GPU process: ${mb(of('gpu'))}`);
}
