// The administration page end to end: the console, a server on MariaDB
// (KMAP_DB_HOST, KMAP_DB_USER, KMAP_DB_PASSWORD as scripts/mariadb.sh env
// prints them) with tile stores of its own, and a user's client built on
// the client library (KMAP_TEST_CLIENT), all driven through the page in
// headless Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import { binary, useBrowser, freshContext, openConsole, readSettings, snap } from './console_helpers.mjs';

useBrowser();

const clientBinary = process.env.KMAP_TEST_CLIENT;
const db = { host: process.env.KMAP_DB_HOST, user: process.env.KMAP_DB_USER, password: process.env.KMAP_DB_PASSWORD || '' };
const fullPassword = 'full-admin-pw';
const readonlyPassword = 'read-only-pw';

// ---- tiles: solid PNGs of their own colour, imported into map 101's stores ----
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function solidPng(r, g, b) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(256, 0);
  header.writeUInt32BE(256, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(256).fill([r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(256).fill(row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}
function tileOf(lat, lng, z) {
  const n = 2 ** z;
  const rad = (lat * Math.PI) / 180;
  return {
    x: Math.floor(((lng + 180) / 360) * n),
    y: Math.floor(((1 - Math.log(Math.tan(rad) + 1 / Math.cos(rad)) / Math.PI) / 2) * n),
  };
}

// ---- the user's client ----
function startClient(t, port, name, password, id, machine) {
  const child = spawn(clientBinary, [String(port), name, password, String(id), machine], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let buffered = '';
  child.stdout.on('data', (data) => {
    buffered += data;
    for (let end; (end = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(end + 1)) {
      lines.push(buffered.slice(0, end));
      for (const waiter of [...waiters]) waiter();
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
  });
  return {
    lines,
    exited,
    send: (line) => child.stdin.write(`${line}\n`),
    // The first line matching `pattern`, waiting up to `ms`.
    line(pattern, ms = 10000) {
      return new Promise((resolve, reject) => {
        const look = () => {
          const found = lines.find((l) => pattern.test(l));
          if (!found) return false;
          waiters.splice(waiters.indexOf(look), 1);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => reject(new Error(`no line ${pattern} in ${JSON.stringify(lines)}`)), ms);
        waiters.push(look);
        look();
      });
    },
  };
}

async function waitForPort(port) {
  for (let tries = 0; tries < 200; ++tries) {
    const socket = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => resolve(s));
      s.on('error', () => setTimeout(() => resolve(null), 50));
    });
    if (socket) return socket.destroy();
  }
  assert.fail('the server does not listen');
}

// Waits until `check` (run in the page, with `arg`) is true. Polled through
// evaluate, which the page's script policy allows (no string evaluation).
async function until(page, check, arg) {
  for (let tries = 0; tries < 100; ++tries) {
    if (await page.evaluate(check, arg)) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`never true: ${check}`);
}

async function logIn(page, password) {
  await page.fill('#login-password', password);
  await page.click('#login-ok');
  await page.locator('#views').waitFor();
}

async function showView(page, view) {
  await page.click(`nav button[data-view="${view}"]`);
  await page.locator(`#view-${view}`).waitFor();
}

test('administration: users, who is online, positions on the map, messages, read-only and ending a session', async (t) => {
  assert.ok(db.host && db.user, 'KMAP_DB_HOST and KMAP_DB_USER must name a MariaDB (scripts/mariadb.sh env)');
  assert.ok(clientBinary && fs.existsSync(clientBinary), 'KMAP_TEST_CLIENT must name the built admin_test_client');
  const here = { lat: 39.9087, lng: 116.3975 };
  const zoom = 12;
  const centre = tileOf(here.lat, here.lng, zoom);
  const sourceTiles = new Map();  // "z/x/y" -> bytes
  const { port, page, settingsPath, dir } = await openConsole(t, {
    UserServiceFlag: 1, MysqlHost: db.host, MysqlUser: db.user,
    MapServiceFlag: 1, MapServiceShareFlag: 1, MapServiceMapSelect: '101 0',
  }, {
    setUp: (settings, folder) => {
      const config = (key, value) => execFileSync(binary, ['config', 'set', key, value, '--settings', settings]);
      config('MysqlPwd', db.password);
      config('LoginPwd', fullPassword);
      config('LoginReadonlyPwd', readonlyPassword);
      const maps = path.join(folder, 'maps');
      config('MapServicePath', maps);
      const source = path.join(folder, 'tiles');
      // A block of tiles around the positions at every zoom the map shows them.
      for (let z = zoom; z <= zoom + 4; ++z) {
        const middle = tileOf(here.lat, here.lng, z);
        for (let dx = -2; dx <= 2; ++dx) {
          for (let dy = -2; dy <= 2; ++dy) {
            const [x, y] = [middle.x + dx, middle.y + dy];
            const bytes = solidPng(40 * (dx + 3), 40 * (dy + 3), 100 + 20 * (z - zoom));
            fs.mkdirSync(path.join(source, String(z), String(x)), { recursive: true });
            fs.writeFileSync(path.join(source, String(z), String(x), `${y}.png`), bytes);
            sourceTiles.set(`${z}/${x}/${y}`, bytes);
          }
        }
      }
      execFileSync(binary, ['tiles', 'import', source, '--map', '101', '--out', maps, '--settings', settings]);
      // Map 103 holds the same tiles but is switched off: never served.
      execFileSync(binary, ['tiles', 'import', source, '--map', '103', '--out', maps, '--settings', settings]);
    },
  });
  const { ListenPort } = readSettings(settingsPath);
  const server = spawn(binary, ['run', '--settings', settingsPath], {
    env: { ...process.env, KMAP_USER_SETTINGS: path.join(dir, 'user.json') }, stdio: 'ignore',
  });
  t.after(async () => {
    const ended = new Promise((resolve) => server.on('exit', resolve));
    server.kill('SIGTERM');
    await ended;
  });
  await waitForPort(ListenPort);

  const id = 700000 + (process.pid % 10000) * 10;
  const name = `web${id}`;
  const machine = (0x0a0b0c0d00000000n + BigInt(id)).toString(16);
  const texts = await page.evaluate(async () => (await fetch('/api/texts')).json());
  // Should the test stop half-way, the account goes all the same (the settings are copied now: the
  // console's folder may be gone by then).
  const settingsCopy = fs.readFileSync(settingsPath);
  t.after(() => {
    const copy = path.join(os.tmpdir(), `kmap_admin_cleanup_${process.pid}.json`);
    fs.writeFileSync(copy, settingsCopy, { mode: 0o600 });
    try {
      execFileSync(binary, ['user', 'del', name, '--settings', copy], { stdio: 'ignore' });
    } catch {
      // Already deleted by the test itself.
    }
    fs.rmSync(copy, { force: true });
  });

  // Without the console's cookie the page, its calls, Leaflet and the tiles are refused.
  const outsider = await (await freshContext(t)).newPage();
  for (const address of ['admin', 'api/admin/users', 'admin/leaflet/leaflet.js', `admin/tiles/101/${zoom}/${centre.x}/${centre.y}`])
    assert.equal((await outsider.goto(`http://127.0.0.1:${port}/${address}`)).status(), 403, address);

  // Logged out, the page offers only its login; a wrong password is refused by the server.
  // The main page links to the administration page.
  await page.click('#administration');
  await page.waitForURL(`http://127.0.0.1:${port}/admin`);
  await page.locator('#login-password').waitFor();
  await page.fill('#login-password', 'wrong');
  await page.click('#login-ok');
  await page.locator('#error', { hasText: texts.UTF8_ADM_LOGIN_REFUSED }).waitFor();
  assert.ok(!(await page.isVisible('#views')));
  await logIn(page, fullPassword);

  // The database threads connect in their own time: wait for the lists.
  for (let tries = 0; tries < 100; ++tries) {
    if (!(await page.evaluate(async () => (await (await fetch('/api/admin/users')).json()).error))) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }

  // A client whose account does not exist yet is refused; it names its machine code.
  const stranger = startClient(t, ListenPort, name, 'pw1', id, machine);
  await stranger.line(/^login -3$/);
  const device = (await stranger.line(/^device /)).slice('device '.length);

  // Users: reserved ids refused; an account with its PC added; its password never reaches the page.
  await showView(page, 'users');
  for (const reserved of ['9999', '0', '-5']) {
    await page.fill('#user-id', reserved);
    await page.fill('#user-name', `reserved${reserved}`);
    await page.fill('#user-password', 'x');
    await page.click('#user-add');
    await page.locator('#error', { hasText: texts.UTF8_ADM_ID_RESERVED }).waitFor();
  }
  // Groups: added, renamed, deleted.
  await page.fill('#group-name', `g${id}`);
  await page.click('#group-add');
  await page.locator('#groups button.group-name', { hasText: `g${id}` }).click();
  await page.fill('#group-name', `g${id}b`);
  await page.click('#group-save');
  const renamed = page.locator('#groups li', { has: page.locator('button.group-name', { hasText: `g${id}b` }) });
  await renamed.waitFor();
  await renamed.locator('button:not(.group-name)').click();
  await renamed.waitFor({ state: 'detached' });

  await page.fill('#user-id', String(id));
  await page.fill('#user-name', name);
  await page.fill('#user-password', 'pw1');
  await page.fill('#user-devices', device);
  await page.click('#user-add');
  await page.locator(`#users tr[data-id="${id}"]`).waitFor();
  const listed = await page.evaluate(async () => (await fetch('/api/admin/users')).text());
  assert.ok(listed.includes(name) && !listed.includes('pw1'), 'the user list carries no password');
  // Search, then the account's devices and tracking settings.
  await page.fill('#user-search', name);
  assert.equal(await page.locator('#users tbody tr').count(), 1);
  await page.click(`#users tr[data-id="${id}"]`);
  await until(page, (text) => document.getElementById('user-devices').value === text, device);
  assert.equal(await page.inputValue('#user-devices'), device);
  // Days kept -1 purges whatever an earlier account of this id left; then live forwarding on, every report stored.
  const saveTracking = async () => {
    const saved = page.waitForResponse((response) => response.url().endsWith('/api/admin/tracking'));
    await page.click('#track-save');
    assert.equal((await (await saved).json()).error, '');
  };
  await page.fill('#track-days', '-1');
  await saveTracking();
  await page.check('#track-show');
  await page.fill('#track-interval', '1');
  await page.fill('#track-days', '30');
  await saveTracking();
  const details = await page.evaluate(async (user) => (await fetch(`/api/admin/user/${user}`)).json(), id);
  assert.deepEqual([details.tracking.showflag, details.tracking.interval, details.tracking.saveday, details.tracking.count],
    [true, 1, 30, 0]);
  await snap(page, 'administration-users');
  // A change that keeps the password: the account still logs in with it.
  await page.selectOption('#user-group', '0');
  await page.click('#user-save');
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#error'), '');

  // The user logs in with the client library and is seen online.
  const client = startClient(t, ListenPort, name, 'pw1', id, machine);
  await client.line(/^login 1$/);
  await showView(page, 'online');
  await page.locator(`#online tr[data-id="${id}"]`).waitFor();
  await snap(page, 'administration-online');

  // Positions: the reports appear on the map live; the tiles are the stores' own bytes.
  const tileAnswers = [];
  page.on('response', async (response) => {
    const match = response.url().match(/\/admin\/tiles\/101\/(\d+\/\d+\/\d+)$/);
    if (match && response.status() === 200) tileAnswers.push({ key: match[1], body: await response.body() });
  });
  await showView(page, 'positions');
  const now = Math.floor(Date.now() / 1000);
  const reports = [[-0.004, -0.004, now - 30], [-0.002, 0.001, now - 20], [0, 0, now - 10]];
  for (const [dlat, dlng, time] of reports) {
    client.send(`report ${here.lat + dlat} ${here.lng + dlng} ${time}`);
    await client.line(new RegExp(`^reported$`));
    client.lines.splice(client.lines.indexOf('reported'), 1);
  }
  await until(page, ([user, time]) => window.adminMap.positions[user]?.time === time, [id, now - 10]);
  const shown = await page.evaluate((user) => window.adminMap.positions[user], id);
  assert.ok(Math.abs(shown.lat - here.lat) < 1e-9 && Math.abs(shown.lng - here.lng) < 1e-9);
  await page.locator(`path.user-${id}`).waitFor();
  await until(page, () => document.querySelectorAll('img.leaflet-tile-loaded').length > 0);
  await page.waitForTimeout(500);
  assert.ok(tileAnswers.length > 0, 'the map loaded tiles of map 101');
  for (const { key, body } of tileAnswers) assert.ok(body.equals(sourceTiles.get(key)), `tile ${key} is the store's tile`);
  // A switched-off map's tiles are not served, though its stores are on disk.
  const offStatus = await page.evaluate(async (key) => (await fetch(`/admin/tiles/103/${key}`)).status, tileAnswers[0].key);
  assert.equal(offStatus, 404);
  const mapNames = await page.locator('#map-select option').allTextContents();
  assert.equal(mapNames.length, 1);
  assert.match(mapNames[0], /\(101\)$/);

  // The track for the range, from the history command.
  await page.selectOption('#track-user', String(id));
  await page.click('#track-show-button');
  await until(page, () => window.adminMap.track.length === 3);
  const track = await page.evaluate(() => window.adminMap.track);
  assert.deepEqual(track.map(([lat]) => Number(lat.toFixed(4))), reports.map(([dlat]) => Number((here.lat + dlat).toFixed(4))));
  await page.locator('path.track-line').waitFor();
  await snap(page, 'administration-positions');

  // Messages: one to the user reaches its client; the user's to the server shows as unread.
  await showView(page, 'messages');
  await page.selectOption('#message-to', String(id));
  await page.fill('#message-text', 'Please come back to base');
  await page.click('#message-send');
  await client.line(/^message Please come back to base$/);
  client.send('tell On my way');
  await client.line(/^told$/);
  await showView(page, 'messages');
  await page.locator('#inbox li', { hasText: `${name}: On my way` }).waitFor();
  await snap(page, 'administration-messages');
  await page.click('#inbox li button');
  await page.locator('#inbox li').waitFor({ state: 'detached' });

  // A read-only administrator sees the lists but the server refuses its changes.
  await page.click('#logout');
  await page.locator('#login').waitFor();
  await logIn(page, readonlyPassword);
  await page.locator(`#users tr[data-id="${id}"]`).waitFor();
  await page.click(`#users tr[data-id="${id}"]`);
  await page.click('#user-delete');
  await page.locator('#error', { hasText: texts.UTF8_ADM_REFUSED_READONLY }).waitFor();
  await page.fill('#user-password', 'another');
  await page.click('#user-save');
  await page.locator('#error', { hasText: texts.UTF8_ADM_REFUSED_READONLY }).waitFor();
  await snap(page, 'administration-readonly');
  await showView(page, 'users');
  await page.locator(`#users tr[data-id="${id}"]`).waitFor();

  // Back as the full administrator: ending the session closes the client's connection.
  await page.click('#logout');
  await page.locator('#login').waitFor();
  await logIn(page, fullPassword);
  await showView(page, 'online');
  await page.click(`#online tr[data-id="${id}"] button.end-session`);
  await client.line(/^closed$/);
  await page.click('#online-refresh');
  await page.locator(`#online tr[data-id="${id}"]`).waitFor({ state: 'detached' });

  // The account goes again.
  await showView(page, 'users');
  await page.click(`#users tr[data-id="${id}"]`);
  await page.click('#user-delete');
  await page.locator(`#users tr[data-id="${id}"]`).waitFor({ state: 'detached' });
});
