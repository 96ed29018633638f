// What the page's test and its benchmark share: the page's folder served on an ephemeral port of
// 127.0.0.1, with every request kept, Debian's Chromium driven headless by puppeteer-core, and
// waits that end. Every browser and server started here ends with the process, however it ends
// (a failed test, an exception, SIGTERM or SIGINT), and the browser's profile goes with it.
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { constants, tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import puppeteer from 'puppeteer-core';

// What is still running, each with the synchronous step that ends it.
const running = new Set();
function endAll() {
  for (const end of running) end();
  running.clear();
}
process.on('exit', endAll);
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    endAll();
    process.exit(128 + constants.signals[signal]);
  });
}

// promise, or a failure naming what it waited for (a text, or a function giving it then) once `seconds` have passed.
export function within(seconds, what, promise) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${seconds} s for ${typeof what === "function" ? what() : what}, in vain`)), seconds * 1000);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// page.waitForFunction with a deadline whose failure says what was awaited.
export async function waitFor(page, what, fn, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: 60000 }, ...args);
  } catch (e) {
    throw new Error(`waited 60 s for ${what}, in vain: ${e.message}`);
  }
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css',
  '.mjs': 'text/javascript',
  '.js': 'text/javascript',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
};

// A plain static server, as any host would be: no special headers.
export async function serve(folder) {
  const requests = [];
  const server = createServer(async (request, response) => {
    requests.push(request.url);
    const asked = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const path = asked.endsWith('/') ? `${asked}index.html` : asked;
    try {
      const body = await readFile(join(folder, path));
      response.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // The browser's open connections would keep a plain close waiting.
  const close = () => {
    running.delete(close);
    server.close();
    server.closeAllConnections();
  };
  running.add(close);
  return { url: `http://127.0.0.1:${server.address().port}/`, folder, requests, close };
}

// Chromium from CHROMIUM or PATH. Its background connections stay off (this machine's network is
// closed, and a test has no use for them); WebGL runs on SwiftShader where there is no GPU; the
// sandbox is given up only when running as root, where it cannot start. Closing it removes its
// profile.
export async function launch() {
  const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium']).toString().trim();
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-quic',
    '--no-first-run',
    '--enable-unsafe-swiftshader',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const profile = mkdtempSync(join(tmpdir(), 'vellumar-chromium-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath,
      headless: true,
      args,
      userDataDir: profile,
      // Its own temporary files too, which a killed browser cannot remove.
      env: { ...process.env, TMPDIR: profile },
      // Signals end it here, with its profile, rather than in puppeteer.
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const child = browser.process();
  let alive = true;
  child.once('exit', () => (alive = false));
  // puppeteer starts Chromium as the leader of its own process group: the group's end takes its
  // renderer, GPU and other helpers with it.
  const end = () => {
    running.delete(end);
    if (alive) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        child.kill('SIGKILL');
      }
    }
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  };
  running.add(end);
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await within(30, 'Chromium to close', close()).catch(() => {});
    end();
  };
  return browser;
}

// Downloads land in folder.
export async function downloadInto(browser, folder) {
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  return session;
}

// Completed downloads, by the name the page gave them: downloaded(count) resolves with the next
// count names, sorted, or fails within a minute saying how many it had.
export function watchDownloads(session) {
  const names = new Map();
  const done = [];
  let wake = () => {};
  session.on('Browser.downloadWillBegin', (e) => names.set(e.guid, e.suggestedFilename));
  session.on('Browser.downloadProgress', (e) => {
    if (e.state === 'completed') done.push(names.get(e.guid));
    if (e.state === 'canceled') done.push(`canceled: ${names.get(e.guid)}`);
    wake();
  });
  return (count) =>
    within(60, () => `${count} download${count === 1 ? "" : "s"} (${done.length} arrived: ${done.join(", ")})`, (async () => {
      while (done.length < count) await new Promise((resolve) => (wake = resolve));
      return done.splice(0, count).sort();
    })());
}
