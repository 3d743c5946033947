// The management console in headless Chromium: each test starts the real
// program with its own settings and drives the page as a user would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { binary, browser, useBrowser, freePort, startConsole, freshContext, openConsole, readSettings, snap } from './console_helpers.mjs';

useBrowser();

// Waits until the log viewer's text passes `check`.
async function waitForLog(page, check) {
  for (let tries = 0; tries < 100; ++tries) {
    if (check(await page.inputValue('#log-text'))) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`log text never matched: ${(await page.inputValue('#log-text')).slice(0, 80)}`);
}

// The message box's text, then closes it with OK (or Yes/No for a question).
async function takeMessage(page, button = '#message-ok') {
  const box = page.locator('#dlg-message');
  await box.waitFor();
  const text = await page.locator('#message-text').textContent();
  await page.click(button);
  // A question's answer may be followed at once by the next message in the
  // same box, so the box need not be seen closed in between.
  await page.waitForFunction((shown) => {
    const dialog = document.getElementById('dlg-message');
    return !dialog.open || document.getElementById('message-text').textContent !== shown;
  }, text);
  return text;
}

test('a request without the token is refused; the printed address opens the console every time', async (t) => {
  const { url, port, page } = await openConsole(t);
  // The token has been exchanged for the cookie, and the address the page
  // shows carries no secret.
  assert.equal(page.url(), `http://127.0.0.1:${port}/`);
  const stranger = await (await freshContext(t)).newPage();
  const bare = url.replace(/\?token=.*/, '');
  assert.equal((await stranger.goto(bare)).status(), 403);
  assert.equal((await stranger.goto(`${bare}?token=${'0'.repeat(32)}`)).status(), 403);
  assert.equal((await stranger.goto(`${bare}?code=${'0'.repeat(32)}`)).status(), 403);
  assert.equal((await stranger.goto(`${bare}api/state`)).status(), 403);
  // Pasted again, in another browser too.
  assert.equal((await stranger.goto(url)).status(), 200);
  await stranger.waitForURL(bare);
  await stranger.locator('#status').filter({ hasText: /\S/ }).waitFor();
  assert.equal((await stranger.goto(`${bare}api/state`)).status(), 200);
});

test('the browser the console opens gets no secret on its command line', async (t) => {
  const { url, port, dir } = await startConsole(t, {}, { opener: true });
  const argsFile = path.join(dir, 'opener.args');
  for (let tries = 0; tries < 100 && !fs.existsSync(argsFile); ++tries) await new Promise((r) => setTimeout(r, 50));
  const args = fs.readFileSync(argsFile, 'utf8').split('\0').slice(0, -1);
  assert.equal(args.length, 1, `the opener's arguments: ${args}`);
  const [handoff] = args;
  const token = new URL(url).searchParams.get('token');
  assert.ok(!handoff.includes(token));
  assert.doesNotMatch(handoff, /[0-9a-f]{32}|code/);
  // A page only this user can read, which forwards to the console once.
  assert.equal(fs.statSync(handoff).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(handoff)).mode & 0o777, 0o700);
  const context = await freshContext(t);
  const page = await context.newPage();
  await page.goto(pathToFileURL(handoff).href);
  await page.locator('#status').filter({ hasText: /\S/ }).waitFor();
  assert.equal(page.url(), `http://127.0.0.1:${port}/`);
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  const [cookie] = cookies;
  assert.deepEqual(
    { name: cookie.name, httpOnly: cookie.httpOnly, sameSite: cookie.sameSite, path: cookie.path },
    { name: `kmap_console_${port}`, httpOnly: true, sameSite: 'Strict', path: '/' },
  );
  assert.notEqual(cookie.value, token);
  assert.equal(await page.evaluate(() => document.cookie), '', 'the page\'s scripts cannot read the cookie');

  // The code is spent: whoever opens the page next is refused.
  const late = await (await freshContext(t)).newPage();
  const refused = late.waitForResponse((response) => response.url().startsWith(`http://127.0.0.1:${port}/`));
  await late.goto(pathToFileURL(handoff).href);
  assert.equal((await refused).status(), 403);
});

// Other programs on 127.0.0.1 count as the same site whatever their port, so
// the browser sends a SameSite=Strict cookie along with their pages'
// requests too: a page of another local user must not drive the console.
test('a page served by another port of 127.0.0.1 cannot use the cookie', async (t) => {
  const { port, page } = await openConsole(t);
  const runMode = () => page.evaluate(async () => (await (await fetch('/api/state')).json()).run_mode);
  assert.equal(await runMode(), 0);
  const target = `http://127.0.0.1:${port}`;
  const foreign = http.createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end(`<script>
      Promise.allSettled([
        fetch('${target}/api/mode', { method: 'POST', mode: 'no-cors', credentials: 'include', body: '{"mode":1}' }),
        fetch('${target}/api/mode', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: '{"mode":1}' }),
      ]).then(() => { document.title = 'sent'; });
    </script>`);
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  t.after(() => foreign.close());
  const stranger = await page.context().newPage();
  await stranger.goto(`http://127.0.0.1:${foreign.address().port}/`);
  await stranger.waitForFunction(() => document.title === 'sent');
  assert.equal(await runMode(), 0, 'the foreign page changed the run mode');
});

test('status line in background service mode and in application mode', async (t) => {
  const { page, dir } = await openConsole(t);
  await assert.doesNotReject(page.locator('#status', { hasText: 'Current state: The service is not installed' }).waitFor());
  assert.equal(await page.title(), 'Karrowmap enterprise server -- V1.1.2');
  for (const id of ['#install', '#remove', '#start', '#stop']) assert.ok(await page.isEnabled(id));
  await snap(page, 'main-dialog');

  await page.selectOption('#run-mode', '1');
  await page.locator('#status', { hasText: 'Current state: The application mode service is not started' }).waitFor();
  assert.ok(await page.isDisabled('#install'));
  assert.ok(await page.isDisabled('#stop'));
  await page.click('#start');
  // The status line follows the in-process server within a second.
  await page.locator('#status', { hasText: 'Current state: The application mode service is started' }).waitFor({ timeout: 5000 });
  assert.ok(await page.isDisabled('#start'));
  // Started without an administrator password, the server made one.
  assert.equal(fs.statSync(path.join(dir, 'admin-password')).mode & 0o777, 0o600);
  await page.click('#stop');
  assert.equal(await takeMessage(page, '#message-yes'),
    'The application mode service is running, Are you sure to Stop service?');
  await page.locator('#status', { hasText: 'The application mode service is not started' }).waitFor({ timeout: 5000 });

  await page.click('#detail');
  assert.match(await takeMessage(page), /^Background service mode/);
});

test('port validation: 99 and 65536 refused, 100 taken', async (t) => {
  const { page, settingsPath } = await openConsole(t, { ListenPort: 1616 });
  await page.click('#login-settings');
  await page.locator('#dlg-login').waitFor();
  await snap(page, 'login-settings');
  for (const port of ['99', '65536']) {
    await page.fill('#login-port', port);
    await page.click('#login-ok');
    assert.equal(await takeMessage(page), 'The service port number is invalid[100-65535]');
    assert.ok(await page.isVisible('#dlg-login'), 'the dialog stays open');
    assert.equal(readSettings(settingsPath).ListenPort, 1616);
  }
  await page.fill('#login-port', '100');
  await page.click('#login-ok');
  await page.locator('#dlg-login').waitFor({ state: 'hidden' });
  assert.equal(readSettings(settingsPath).ListenPort, 100);
});

test('allow list: checks, limits, and the change flag for a list-only change', async (t) => {
  const { page, settingsPath } = await openConsole(t, { RemoteAllow: 1 });
  await page.click('#login-settings');
  await page.locator('#dlg-login').waitFor();

  await page.click('#entry-modify');
  assert.equal(await takeMessage(page), 'Please select single item');

  await page.click('#entry-add');
  await page.locator('#dlg-machine').waitFor();
  await page.fill('#machine-name', 'office');
  await page.click('#machine-ok');
  assert.equal(await takeMessage(page), 'IP address cannot be empty');
  await page.fill('#machine-address', '10.1.300.4');
  await page.click('#machine-ok');
  assert.equal(await takeMessage(page), 'The IP Address you entered is invalid');
  await page.fill('#machine-address', '');
  await page.fill('#machine-code', 'XYZ');
  await page.click('#machine-ok');
  assert.equal(await takeMessage(page), 'The Machine code you entered is invalid');
  await page.fill('#machine-code', '');
  await page.fill('#machine-address', '10.1.3.4');
  await snap(page, 'machine-entry');
  await page.click('#machine-ok');
  await page.locator('#dlg-machine').waitFor({ state: 'hidden' });
  assert.deepEqual(await page.locator('#allow-list tbody tr td').allTextContents(), ['office', '10.1.3.4', '']);

  // Modify the row: select it, change the address.
  await page.click('#allow-list tbody tr');
  await page.click('#entry-modify');
  await page.fill('#machine-address', '10.1.3.5');
  await page.click('#machine-ok');
  await page.locator('#allow-list tbody tr td', { hasText: '10.1.3.5' }).waitFor();

  await page.click('#readonly-admin');
  await page.locator('#dlg-readonly').waitFor();
  await snap(page, 'readonly-administrator');
  await page.click('#readonly-cancel');

  await page.click('#login-ok');
  await page.locator('#dlg-login').waitFor({ state: 'hidden' });
  assert.ok(!(await page.isVisible('#dlg-message')), 'a list-only change needs no restart message');
  const stored = readSettings(settingsPath);
  assert.equal(stored.RemoteAllowListChange, 1);
  assert.equal(stored.RemoteAllowList, 'office|10.1.3.5|\r\n');
  assert.equal(stored.LoginPwd ?? '', '', 'no password appears out of nothing');
});

test('allow list holds 32 entries at most; delete removes the selected one', async (t) => {
  let list = '';
  for (let i = 1; i <= 32; ++i) list += `m${i}|10.0.0.${i}|\r\n`;
  const { page, settingsPath } = await openConsole(t, { RemoteAllow: 1, RemoteAllowList: list });
  await page.click('#login-settings');
  await page.locator('#allow-list tbody tr').nth(31).waitFor();
  await page.click('#entry-add');
  assert.equal(await takeMessage(page), 'Can only add 32  at most');
  assert.ok(!(await page.isVisible('#dlg-machine')));
  await page.click('#allow-list tbody tr >> nth=0');
  await page.click('#allow-list tbody tr >> nth=1', { modifiers: ['Control'] });
  await page.click('#entry-delete');
  assert.equal(await takeMessage(page), 'Please select single item');
  await page.click('#allow-list tbody tr >> nth=0');
  await page.click('#entry-delete');
  assert.equal(await page.locator('#allow-list tbody tr').count(), 31);
  // Remote management off: the list and its buttons go grey.
  await page.uncheck('#remote-allow');
  assert.ok(await page.isDisabled('#entry-add'));
  await page.click('#login-ok');
  await page.locator('#dlg-login').waitFor({ state: 'hidden' });
  const stored = readSettings(settingsPath);
  assert.equal(stored.RemoteAllow, 0);
  assert.ok(stored.RemoteAllowList.startsWith('m2|10.0.0.2|'));
  assert.equal(stored.RemoteAllowListChange ?? 0, 0, 'a restart is needed instead');
});

test('run log: pages, search and clear', async (t) => {
  const { page, dir } = await openConsole(t);
  const log = path.join(dir, 'run.log');
  let lines = '';
  for (let i = 0; i < 250; ++i) lines += `[2026/01/01 00:00:00]  entry ${i}\n`;
  fs.writeFileSync(log, lines);
  await page.click('#run-log');
  await page.locator('#dlg-log').waitFor();
  const firstLine = async () => (await page.inputValue('#log-text')).split(/\r?\n/)[0];
  assert.equal(await firstLine(), '[2026/01/01 00:00:00]  entry 249');
  assert.equal(await page.textContent('#log-path'), log);
  await snap(page, 'run-log');

  await page.click('#log-previous');
  assert.equal(await takeMessage(page), 'Already in the first page');
  await page.click('#log-next');
  await waitForLog(page, (text) => text.startsWith('[2026/01/01 00:00:00]  entry 149'));
  await page.click('#log-next');
  await waitForLog(page, (text) => text.startsWith('[2026/01/01 00:00:00]  entry 49'));
  await page.click('#log-next');
  assert.equal(await takeMessage(page), 'Already in the last page');
  await page.click('#log-previous');
  await waitForLog(page, (text) => text.startsWith('[2026/01/01 00:00:00]  entry 149'));

  await page.click('#log-lookup');
  await page.locator('#dlg-search').waitFor();
  await page.click('#search-ok');
  assert.equal(await takeMessage(page), 'Keyword cannot be empty');
  await page.fill('#search-keyword', 'entry 17');
  await snap(page, 'run-log-search');
  await page.click('#search-ok');
  await page.locator('#dlg-search').waitFor({ state: 'hidden' });
  const found = (await page.inputValue('#log-text')).split(/\r?\n/).filter(Boolean);
  assert.deepEqual(found.map((l) => l.slice(23)), ['entry 179', 'entry 178', 'entry 177', 'entry 176', 'entry 175',
    'entry 174', 'entry 173', 'entry 172', 'entry 171', 'entry 170', 'entry 17']);

  await page.click('#log-change');
  await page.locator('#dlg-logpath').waitFor();
  assert.equal(await page.inputValue('#logpath-size'), '100');
  await snap(page, 'run-log-path');
  await page.click('#logpath-cancel');

  await page.click('#log-clear');
  assert.equal(await takeMessage(page, '#message-yes'), 'Are you sure to Clear all log');
  await waitForLog(page, (text) => text.includes('Delete all logs'));
  assert.equal(fs.readFileSync(log, 'utf8').trim().split('\n').length, 1);
});

test('language menu: Traditional Chinese and back to English', async (t) => {
  const { page, dir } = await openConsole(t);
  await page.click('#language-button');
  const entries = page.locator('#language-menu li:not(.separator)');
  assert.equal(await entries.count(), 24);
  assert.equal(await entries.nth(0).textContent(), 'Same with system language');
  assert.equal(await entries.nth(12).textContent(), 'Spanish');
  await snap(page, 'language-menu');
  await page.click('#language-menu li:text-is("繁體中文")');
  await page.locator('#status', { hasText: '當前狀態' }).waitFor();
  assert.equal(await page.textContent('label[for=run-mode]'), '運行模式');
  assert.equal(await page.textContent('#language-button'), '顯示語言');
  await snap(page, 'main-dialog-traditional-chinese');
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'user.json'), 'utf8')).Lang, 2);
  await page.click('#language-button');
  assert.equal(await page.getAttribute('#language-menu li:text-is("繁體中文")', 'aria-checked'), 'true');
  await page.click('#language-menu li:text-is("English")');
  await page.locator('#status', { hasText: 'Current state' }).waitFor();
  assert.equal(await page.textContent('label[for=run-mode]'), 'Run mode');
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'user.json'), 'utf8')).Lang, 3);
});

test('install and remove under another root', async (t) => {
  const { page, dir } = await openConsole(t);
  await page.click('#install');
  assert.equal(await takeMessage(page), 'install service successfully');
  await page.locator('#status', { hasText: 'The service is installed but not running' }).waitFor();
  assert.ok(fs.existsSync(path.join(dir, 'root/etc/systemd/system/KMapService.service')));
  await page.click('#remove');
  await page.locator('#message-check-row').waitFor();
  assert.equal(await page.textContent('#message-text'), 'Are you sure to Delete service?');
  await snap(page, 'remove-confirm');
  assert.equal(await takeMessage(page, '#message-yes'), 'Are you sure to Delete service?');
  assert.equal(await takeMessage(page), 'Delete successfully');
  await page.locator('#status', { hasText: 'The service is not installed' }).waitFor();
  assert.ok(!fs.existsSync(path.join(dir, 'root/etc/systemd/system/KMapService.service')));
});

// A listener on every address of `port` until the test ends: the server's port taken.
async function occupy(t, port) {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(port, '0.0.0.0', resolve));
  t.after(() => new Promise((resolve) => holder.close(resolve)));
}

const runLogOf = (dir) => (fs.existsSync(path.join(dir, 'run.log')) ? fs.readFileSync(path.join(dir, 'run.log'), 'utf8') : '');

test('the delete-settings check box shows only with the remove question', async (t) => {
  const { page } = await openConsole(t, { RemoteAllow: 1 });
  const row = page.locator('#message-check-row');
  await page.click('#detail');
  await page.locator('#dlg-message').waitFor();
  assert.ok(!(await row.isVisible()), 'the help text shows the check box');
  await snap(page, 'help');
  await takeMessage(page);

  await page.click('#login-settings');
  await page.click('#entry-add');
  await page.fill('#machine-address', '10.1.300.4');
  await page.click('#machine-ok');
  await page.locator('#dlg-message').waitFor();
  assert.ok(!(await row.isVisible()), 'the invalid address message shows the check box');
  await snap(page, 'message-invalid-address');
  await takeMessage(page);
  await page.click('#machine-cancel');
  await page.click('#login-cancel');

  await page.click('#install');
  await takeMessage(page);
  await page.click('#stop');
  await page.locator('#dlg-message').waitFor();
  assert.ok(!(await row.isVisible()), 'the stop question shows the check box');
  await takeMessage(page);
  await page.click('#remove');
  await page.locator('#dlg-message').waitFor();
  assert.ok(await row.isVisible(), 'the remove question offers the check box');
  await takeMessage(page, '#message-no');
});

test('Stop writes its run-log line only once the question is answered Yes', async (t) => {
  const { page, dir } = await openConsole(t);
  const line = 'Stop KMapService from application';
  await page.selectOption('#run-mode', '1');
  await page.click('#start');
  await page.locator('#status', { hasText: 'The application mode service is started' }).waitFor({ timeout: 5000 });
  await page.click('#stop');
  await page.locator('#dlg-message').waitFor();
  await snap(page, 'stop-question');
  assert.ok(!runLogOf(dir).includes(line), 'written before the answer');
  await takeMessage(page, '#message-no');
  await page.waitForTimeout(200);
  assert.ok(!runLogOf(dir).includes(line), 'written for a No');
  assert.ok(await page.isEnabled('#stop'), 'No leaves the server running');
  await page.click('#stop');
  await takeMessage(page, '#message-yes');
  await page.locator('#status', { hasText: 'The application mode service is not started' }).waitFor({ timeout: 5000 });
  assert.equal(runLogOf(dir).split(line).length - 1, 1);
});

test('a long run-log path is shown whole in the viewer and in the path dialog', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kmap_long_'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const folder = path.join(dir, 'var/log/karrow-map-service/enterprise');
  fs.mkdirSync(folder, { recursive: true });
  const log = path.join(folder, 'management-console-run.log');
  fs.writeFileSync(log, '[2026/01/01 00:00:00]  entry\n');
  const { page } = await openConsole(t, { LogPath: log });
  await page.click('#run-log');
  await page.locator('#dlg-log').waitFor();
  assert.equal(await page.textContent('#log-path'), log);
  // Nothing of the text is cut: no overflow, and the field lies inside the dialog.
  const fits = (selector) => page.evaluate((s) => {
    const field = document.querySelector(s);
    const box = field.getBoundingClientRect();
    const dialog = field.closest('dialog').getBoundingClientRect();
    return field.scrollWidth <= field.clientWidth && box.right <= dialog.right && box.width > 0;
  }, selector);
  assert.ok(await fits('#log-path'), 'the viewer cuts the path off');
  await page.click('#log-change');
  await page.locator('#dlg-logpath').waitFor();
  assert.equal(await page.inputValue('#logpath-path'), log);
  assert.ok(await fits('#logpath-path'), 'the path field cuts the path off: ' + await page.evaluate(() => { const f = document.querySelector('#logpath-path'); return [f.scrollWidth, f.clientWidth, f.getBoundingClientRect().right, f.closest('dialog').getBoundingClientRect().right].join(' '); }));
});

test('a start that fails on a taken port shows why in the state line', async (t) => {
  const port = await freePort();
  await occupy(t, port);
  const { page } = await openConsole(t, { ListenPort: port });
  await page.selectOption('#run-mode', '1');
  await page.click('#start');
  await page.locator('#status', { hasText: 'The application mode service is not started (' }).waitFor({ timeout: 5000 });
  assert.match(await page.textContent('#status'), /in use/);
  await page.locator('#panel-problem', { hasText: /^The server is not running\. Its last start failed: .*in use/ }).waitFor({ timeout: 5000 });
  await snap(page, 'main-dialog-start-failed');
  assert.ok(await page.isEnabled('#start'));
});

test('the installed service shows the reason its last start failed', async (t) => {
  const { page } = await openConsole(t, { RunError: -100, RunErrorText: 'port 1616: the address is in use' });
  await page.click('#install');
  await takeMessage(page);
  await page.locator('#status', { hasText: 'The service is installed but not running(port 1616: the address is in use)' })
    .waitFor({ timeout: 5000 });
});

// The server's own /metrics page as name -> value.
async function readMetrics(port) {
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const figures = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    figures[line.slice(0, at)] = Number(line.slice(at + 1));
  }
  return figures;
}

test('status panel: live figures that match the server\'s /metrics page, and why there are none', async (t) => {
  const metricsPort = await freePort();
  const { page, settingsPath } = await openConsole(t, { MetricsPort: metricsPort });
  const problem = page.locator('#panel-problem');
  // Background service mode with nothing on the metrics port.
  await problem.filter({ hasText: 'does not answer on its /metrics page' }).waitFor({ timeout: 5000 });
  assert.equal(await page.textContent('#fig-connections'), '\u2014');

  await page.selectOption('#run-mode', '1');
  await page.click('#start');
  await page.locator('#status', { hasText: 'The application mode service is started' }).waitFor({ timeout: 5000 });
  // Two clients connected, not logged in.
  const { ListenPort } = readSettings(settingsPath);
  const sockets = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
    const socket = net.connect(ListenPort, '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  })));
  t.after(() => sockets.forEach((socket) => socket.destroy()));
  await page.locator('#fig-connections', { hasText: /^2$/ }).waitFor({ timeout: 8000 });
  assert.ok(!(await problem.isVisible()));

  const metrics = await readMetrics(metricsPort);
  assert.equal(metrics.kmap_connections, 2);
  const shown = async (id) => page.textContent(id);
  assert.equal(await shown('#fig-administrators'), String(metrics['kmap_sessions{kind="administrator"}']));
  assert.equal(await shown('#fig-anonymous'), String(metrics['kmap_sessions{kind="anonymous"}']));
  assert.equal(await shown('#fig-users'), String(metrics['kmap_sessions{kind="user"}']));
  assert.equal(await shown('#fig-database'),
    ['not started', 'starting or failing', 'connected'][metrics.kmap_database_status]);
  assert.equal(await shown('#fig-tiles'), '0.0');
  assert.equal(await shown('#fig-logins'), '0.0');
  // The same process answers both: its resident memory within a quarter.
  const memory = Number((await shown('#fig-memory')).replace(' MB', '')) * 1024 * 1024;
  const resident = metrics.process_resident_memory_bytes;
  assert.ok(Math.abs(memory - resident) < resident / 4, `${memory} against ${resident}`);
  // The charts draw the samples taken so far.
  const drawn = () => page.evaluate(() =>
    (document.querySelector('#chart-connections polyline')?.getAttribute('points') || '').split(' ').filter(Boolean).length);
  for (let tries = 0; tries < 40 && (await drawn()) < 2; ++tries) await page.waitForTimeout(200);
  assert.ok((await drawn()) >= 2, 'the chart has no line');
  await snap(page, 'main-dialog-status-panel');

  await page.click('#stop');
  await takeMessage(page, '#message-yes');
  await problem.filter({ hasText: 'The server is not running.' }).waitFor({ timeout: 5000 });
  assert.equal(await page.textContent('#fig-connections'), '\u2014');
});

test('status panel: the service without a metrics port says how to get figures', async (t) => {
  const { page } = await openConsole(t);
  await page.locator('#panel-problem', { hasText: 'once MetricsPort is set' }).waitFor({ timeout: 5000 });
});

// Background service mode: the service is another process, and the panel
// reads its /metrics page. A server run by hand from the same settings file
// stands in for the service.
test('status panel: the service\'s figures come from its /metrics page', async (t) => {
  const metricsPort = await freePort();
  const { page, settingsPath, dir } = await openConsole(t, { MetricsPort: metricsPort });
  const service = spawn(binary, ['run', '--settings', settingsPath], {
    env: { ...process.env, KMAP_USER_SETTINGS: path.join(dir, 'user.json') }, stdio: 'ignore',
  });
  t.after(async () => {
    const ended = new Promise((resolve) => service.on('exit', resolve));
    service.kill('SIGTERM');
    await ended;
  });
  const { ListenPort } = readSettings(settingsPath);
  let socket;
  for (let tries = 0; tries < 100 && !socket; ++tries) {
    socket = await new Promise((resolve) => {
      const s = net.connect(ListenPort, '127.0.0.1', () => resolve(s));
      s.on('error', () => setTimeout(() => resolve(null), 50));
    });
  }
  assert.ok(socket, 'the stand-in service does not listen');
  t.after(() => socket.destroy());
  await page.locator('#fig-connections', { hasText: /^1$/ }).waitFor({ timeout: 8000 });
  assert.equal(await page.textContent('#panel-source'), `the service's /metrics page on 127.0.0.1:${metricsPort}`);
  const metrics = await readMetrics(metricsPort);
  assert.equal(metrics.kmap_connections, 1);
  assert.equal(await page.textContent('#fig-users'), String(metrics['kmap_sessions{kind="user"}']));
  const memory = Number((await page.textContent('#fig-memory')).replace(' MB', '')) * 1024 * 1024;
  assert.ok(Math.abs(memory - metrics.process_resident_memory_bytes) < metrics.process_resident_memory_bytes / 4);
  // The page counts logins: once two samples are in, the panel shows their rate.
  assert.equal(metrics.kmap_logins_total, 0);
  await page.locator('#fig-logins', { hasText: /^0\.0$/ }).waitFor({ timeout: 12000 });
});
