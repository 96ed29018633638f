// What the page's test and its benchmark share: the page's folder served on an ephemeral port of
// 127.0.0.1, with every request kept, and Debian's Chromium driven headless by puppeteer-core.
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import puppeteer from 'puppeteer-core';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css',
  '.mjs': 'text/javascript',
  '.js': 'text/javascript',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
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
  return { url: `http://127.0.0.1:${server.address().port}/`, requests, close: () => server.close() };
}

// Chromium from CHROMIUM or PATH. Its background connections stay off (this machine's network is
// closed, and a test has no use for them); WebGL runs on SwiftShader where there is no GPU; the
// sandbox is given up only when running as root, where it cannot start.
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
  return puppeteer.launch({
    executablePath,
    headless: true,
    args,
    userDataDir: mkdtempSync(join(tmpdir(), 'vellumar-chromium-')),
  });
}

// Downloads land in folder.
export async function downloadInto(browser, folder) {
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  return session;
}
