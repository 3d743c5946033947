// What the console's browser tests share: the browser, the console
// started over settings of its own, fresh browser contexts and the
// screenshots of the README.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const binary = process.env.KMAP_BINARY;
const chromiumPath = process.env.KMAP_CHROMIUM || '/usr/bin/chromium';
// When set, each dialog is photographed into this folder (the README's pictures).
const screenshots = process.env.KMAP_CONSOLE_SCREENSHOTS;
export let browser;

// Launches Chromium before the file's tests and closes it after them.
export function useBrowser() {
  before(async () => {
    assert.ok(binary && fs.existsSync(binary), 'KMAP_BINARY must name the built program');
    assert.ok(fs.existsSync(chromiumPath), `Chromium is missing at ${chromiumPath} (apt-get install chromium)`);
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
  });

  after(async () => {
    await browser?.close();
  });
}

// A port free on every address: the server listens on all of them.
export function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '0.0.0.0', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the console over a settings file holding `settings`; resolves to
// {url, port, dir, settingsPath, child}, and stops it when the test ends.
// With `opener` the console opens the browser itself, through a program
// that only writes down its arguments (in "<dir>/opener.args", NUL after
// each), instead of being started with --no-open. `setUp` (settingsPath,
// dir) runs once the settings file is written, before the console starts.
export async function startConsole(t, settings = {}, { opener = false, setUp } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kmap_browser_'));
  const settingsPath = path.join(dir, 'settings.json');
  // A server started in application mode without a password writes the one it makes into `dir`.
  fs.writeFileSync(settingsPath, JSON.stringify({
    LogPath: path.join(dir, 'run.log'), AdminPasswordFile: path.join(dir, 'admin-password'), ListenPort: await freePort(), ...settings,
  }));
  if (setUp) await setUp(settingsPath, dir);
  const env = { ...process.env, LANG: 'C', LC_ALL: '', LC_MESSAGES: '', KMAP_USER_SETTINGS: path.join(dir, 'user.json') };
  const args = ['console', '--settings', settingsPath, '--root', path.join(dir, 'root')];
  if (opener) {
    const script = path.join(dir, 'opener');
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\0' "$@" > "${dir}/opener.tmp" && mv "${dir}/opener.tmp" "${dir}/opener.args"\n`, { mode: 0o755 });
    Object.assign(env, { KMAP_CONSOLE_OPENER: script, DISPLAY: env.DISPLAY || ':0', XDG_RUNTIME_DIR: dir });
  } else {
    args.push('--no-open');
  }
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/^console: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/m);
      if (match) resolve(match[1]);
    });
    child.on('exit', (code) => reject(new Error(`console ended with ${code}`)));
  });
  t.after(async () => {
    const ended = new Promise((resolve) => child.on('exit', resolve));
    child.kill('SIGTERM');
    await ended;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { url, port: Number(new URL(url).port), dir, settingsPath, child };
}

// A browser context of its own (no cookies yet), closed when the test ends.
export async function freshContext(t) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  t.after(() => context.close());
  return context;
}

// Starts the console and opens its printed address in a fresh context;
// resolves to {url, port, dir, settingsPath, page}.
export async function openConsole(t, settings = {}, options = {}) {
  const started = await startConsole(t, settings, options);
  const context = await freshContext(t);
  const page = await context.newPage();
  await page.goto(started.url);
  await page.locator('#status').filter({ hasText: /\S/ }).waitFor();
  return { ...started, page };
}

export const readSettings = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

export async function snap(page, name) {
  if (!screenshots) return;
  fs.mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, `${name}.png`) });
}
