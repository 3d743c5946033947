'use strict';
// The management console page: the main dialog, its dialogs and the
// language menu over the console's JSON interface. Every text comes from
// the server's localization table (/api/texts). The requests carry no
// secret of their own: the browser sends the console's cookie, which the
// address the page was opened with was exchanged for.

const $ = (id) => document.getElementById(id);
let texts = {};
let lastStatus = null;

async function api(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(path + ': ' + response.status);
  return response.json();
}
const post = (path, body) => api('POST', path, body || {});
const get = (path) => api('GET', path);

// ---- texts and language menu ----

async function loadTexts() {
  texts = await get('/api/texts');
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = texts[element.dataset.text] ?? element.dataset.text;
  }
}

function fillLanguageMenu(menu) {
  // The whole page follows the language's writing direction (Hebrew: right to left).
  document.documentElement.lang = menu.tag;
  document.documentElement.dir = menu.dir;
  $('language-button').textContent = menu.title;
  const list = $('language-menu');
  list.replaceChildren();
  menu.entries.forEach((entry, index) => {
    const item = document.createElement('li');
    item.textContent = entry.name;
    item.dataset.command = entry.command;
    item.setAttribute('role', 'menuitemradio');
    item.setAttribute('aria-checked', entry.checked ? 'true' : 'false');
    if (entry.checked) item.classList.add('checked');
    item.addEventListener('click', () => chooseLanguage(entry.command));
    list.append(item);
    if (index === 0) {
      const separator = document.createElement('li');
      separator.className = 'separator';
      list.append(separator);
    }
  });
}

async function chooseLanguage(command) {
  $('language-menu').hidden = true;
  const answer = await post('/api/language', { command });
  if (answer.changed) {
    await loadTexts();
    lastStatus = null;
    await refreshStatusPanel();
  }
  await refreshState();
}

// ---- message boxes ----

// Shows `text`; with `question` Yes/No (and the optional check box) instead
// of OK. Resolves to {yes, checked}.
function messageBox(text, question, withCheck) {
  const dialog = $('dlg-message');
  $('message-text').textContent = text;
  $('message-yes').hidden = !question;
  $('message-no').hidden = !question;
  $('message-ok').hidden = !!question;
  $('message-check-row').hidden = !withCheck;
  $('message-check').checked = false;
  return new Promise((resolve) => {
    const done = (yes) => {
      dialog.close();
      $('message-yes').onclick = $('message-no').onclick = $('message-ok').onclick = null;
      resolve({ yes, checked: $('message-check').checked });
    };
    $('message-yes').onclick = () => done(true);
    $('message-no').onclick = () => done(false);
    $('message-ok').onclick = () => done(true);
    dialog.oncancel = (event) => { event.preventDefault(); done(false); };
    dialog.showModal();
  });
}
const show = (text) => messageBox(text, false, false);

// A reply of the server: a question to answer (the action is repeated with
// the answer) or a message to show.
async function settle(path, reply) {
  if (reply.ask) {
    const answer = await messageBox(reply.ask, true, reply.offer_delete_settings);
    reply = await post(path, { answer: answer.yes, delete_settings: answer.checked });
  }
  if (reply.message) await show(reply.message);
  return reply;
}

// ---- main dialog ----

function applyState(state) {
  document.title = state.title;
  $('title').textContent = state.title;
  if (state.status !== lastStatus) {
    $('status').textContent = state.status;
    lastStatus = state.status;
  }
  if (document.activeElement !== $('run-mode')) $('run-mode').value = String(state.run_mode);
  for (const name of ['install', 'remove', 'start', 'stop']) $(name).disabled = !state.buttons[name];
  fillLanguageMenu(state.language);
}

async function refreshState() {
  applyState(await get('/api/state'));
}

async function mainAction(name) {
  const path = '/api/main/' + name;
  await settle(path, await post(path, {}));
  await refreshState();
}

// ---- status panel ----

// The database states of kmap_database_status, in its order.
const databaseStates = ['UTF8_PANEL_DB_NOT_STARTED', 'UTF8_PANEL_DB_STARTING', 'UTF8_PANEL_DB_CONNECTED'];

// `key`'s text with its one %s (or %d) replaced by `value`.
const fill = (key, value) => (texts[key] ?? key).replace(/%[sd]/, value);

function formatRate(value) {
  if (value === null || value === undefined) return '\u2014';
  return value < 10 ? value.toFixed(1) : String(Math.round(value));
}

function formatBytes(bytes) {
  return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
}

// A line of `values` (one per history point) over the window that ends now;
// the peak is written beside the chart.
function drawChart(svg, history, values, windowSeconds, now, format) {
  const points = [];
  let peak = null;
  history.forEach((point, index) => { if (values[index] !== null) peak = Math.max(peak ?? 0, values[index]); });
  const top = peak > 0 ? peak * 1.15 : 1;
  history.forEach((point, index) => {
    if (values[index] === null) return;
    const x = 160 * (1 - (now - point.time) / windowSeconds);
    const y = 35 - 34 * (values[index] / top);
    points.push(x.toFixed(1) + ',' + y.toFixed(1));
  });
  svg.replaceChildren();
  const line = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
  line.setAttribute('points', points.join(' '));
  svg.append(line);
  const caption = svg.nextElementSibling;
  if (caption) caption.textContent = peak === null || !format ? '' : fill('UTF8_PANEL_PEAK', format(peak));
}

function applyStatusPanel(panel) {
  // The source sits inside its sentence, wherever the language puts it.
  const [before, after = ''] = (texts.UTF8_PANEL_WINDOW ?? '%s').split('%s');
  $('panel-window-before').textContent = before;
  $('panel-source').textContent = panel.source;
  $('panel-window-after').textContent = after;
  $('panel-problem').textContent = panel.problem;
  $('panel-problem').hidden = !panel.problem;
  const now = panel.now;
  const show = (id, text) => { $(id).textContent = now ? text : '\u2014'; };
  show('fig-connections', now && String(now.connections));
  show('fig-administrators', now && String(now.administrators));
  show('fig-anonymous', now && String(now.anonymous));
  show('fig-users', now && String(now.users));
  show('fig-tiles', now && formatRate(now.tiles_per_second));
  show('fig-logins', now && formatRate(now.logins_per_second));
  show('fig-database', now && (texts[databaseStates[now.database]] ?? String(now.database)));
  show('fig-memory', now && formatBytes(now.memory_bytes));
  const history = panel.history;
  const end = history.length ? Math.max(history[history.length - 1].time, Date.now() / 1000) : Date.now() / 1000;
  const count = String;
  const series = {
    connections: [history.map((p) => p.connections), count],
    sessions: [history.map((p) => p.administrators + p.anonymous + p.users), count],
    tiles: [history.map((p) => p.tiles_per_second), formatRate],
    logins: [history.map((p) => p.logins_per_second), formatRate],
    database: [history.map((p) => p.database), null],  // a state: its peak means nothing
    memory: [history.map((p) => p.memory_bytes), formatBytes],
  };
  for (const [name, [values, format]] of Object.entries(series))
    drawChart($('chart-' + name), history, values, panel.window_seconds, end, format);
}

async function refreshStatusPanel() {
  applyStatusPanel(await get('/api/status'));
}

// ---- login settings dialog ----

const login = { list: [], listChanged: false, readonly: null, selected: new Set() };

function fillAllowList() {
  const body = $('allow-list').tBodies[0];
  body.replaceChildren();
  login.list.forEach((entry, index) => {
    const row = body.insertRow();
    for (const value of [entry.name, entry.address, entry.machine_code]) row.insertCell().textContent = value;
    if (login.selected.has(index)) row.classList.add('selected');
    row.addEventListener('click', (event) => {
      if (!(event.ctrlKey || event.metaKey)) login.selected.clear();
      if (login.selected.has(index)) login.selected.delete(index); else login.selected.add(index);
      fillAllowList();
    });
    row.addEventListener('dblclick', () => {
      login.selected = new Set([index]);
      fillAllowList();
      modifyEntry();
    });
  });
}

function applyRemoteState() {
  const allowed = $('remote-allow').checked;
  for (const id of ['list-only', 'entry-add', 'entry-modify', 'entry-delete']) $(id).disabled = !allowed;
  $('allow-list').classList.toggle('disabled', !allowed);
}

async function openLoginSettings() {
  const form = await get('/api/login');
  $('login-pwd').value = form.password;
  $('login-port').value = String(form.port);
  $('remote-allow').checked = form.remote_allowed;
  $('list-only').checked = form.allow_list_only;
  login.list = form.allow_list;
  login.listChanged = false;
  login.selected = new Set();
  login.readonly = { password: form.readonly_password, realtime: form.readonly_realtime, dialogOk: false, realtimeChanged: false };
  fillAllowList();
  applyRemoteState();
  $('dlg-login').showModal();
}

// The machine dialog: resolves to the checked entry, or null on Cancel.
function machineDialog(entry) {
  const dialog = $('dlg-machine');
  $('machine-name').value = entry.name;
  $('machine-address').value = entry.address;
  $('machine-code').value = entry.machine_code;
  return new Promise((resolve) => {
    $('machine-ok').onclick = async () => {
      const typed = { name: $('machine-name').value, address: $('machine-address').value, machine_code: $('machine-code').value };
      const answer = await post('/api/login/entry', typed);
      if (answer.error) { await show(answer.error); return; }
      dialog.close();
      resolve(answer.entry);
    };
    $('machine-cancel').onclick = () => { dialog.close(); resolve(null); };
    dialog.oncancel = () => resolve(null);
    dialog.showModal();
  });
}

function singleSelection() {
  return login.selected.size === 1 ? [...login.selected][0] : -1;
}

async function addEntry() {
  const check = await post('/api/login/add-check', { count: login.list.length });
  if (check.error) { await show(check.error); return; }
  const entry = await machineDialog({ name: '', address: '', machine_code: '' });
  if (!entry) return;
  login.list.push(entry);
  login.listChanged = true;
  fillAllowList();
}

async function modifyEntry() {
  const index = singleSelection();
  if (index < 0) { await show(texts.UTF8_PLEASE_SEL_SINGLE_ITEM); return; }
  const entry = await machineDialog(login.list[index]);
  if (!entry) return;
  login.list[index] = entry;
  login.listChanged = true;
  fillAllowList();
}

async function deleteEntry() {
  const index = singleSelection();
  if (index < 0) { await show(texts.UTF8_PLEASE_SEL_SINGLE_ITEM); return; }
  login.list.splice(index, 1);
  login.selected.clear();
  login.listChanged = true;
  fillAllowList();
}

function openReadonly() {
  const dialog = $('dlg-readonly');
  const atOpen = login.readonly.realtime;
  $('readonly-pwd').value = login.readonly.password;
  $('readonly-realtime').checked = atOpen;
  $('readonly-ok').onclick = () => {
    login.readonly = {
      password: $('readonly-pwd').value,
      realtime: $('readonly-realtime').checked,
      realtimeChanged: $('readonly-realtime').checked !== atOpen,
      dialogOk: true,
    };
    dialog.close();
  };
  $('readonly-cancel').onclick = () => dialog.close();
  dialog.showModal();
}

async function saveLoginSettings() {
  const form = {
    password: $('login-pwd').value,
    port: $('login-port').value,
    remote_allowed: $('remote-allow').checked,
    allow_list_only: $('list-only').checked,
    allow_list: login.list,
    list_changed: login.listChanged,
    readonly_dialog_ok: login.readonly.dialogOk,
    readonly_realtime_changed: login.readonly.realtimeChanged,
    readonly_password: login.readonly.password,
    readonly_realtime: login.readonly.realtime,
  };
  const answer = await post('/api/login/save', form);
  if (answer.error) { await show(answer.error); return; }
  $('dlg-login').close();
  if (answer.message) await show(answer.message);
  await refreshState();
}

// ---- run-log viewer ----

function showLog(view) {
  $('log-path').textContent = view.path;
  $('log-size').textContent = view.size_line;
  $('log-text').value = view.text;
  $('log-text').dataset.page = view.page;
}

async function openRunLog() {
  showLog(await get('/api/log'));
  $('dlg-log').showModal();
}

async function logAction(path, body) {
  const reply = await settle(path, await post(path, body));
  if (reply.view) showLog(reply.view);
}

function searchDialog() {
  const dialog = $('dlg-search');
  $('search-keyword').value = '';
  $('search-ok').onclick = async () => {
    const reply = await post('/api/log/search', { keyword: $('search-keyword').value });
    if (reply.message) { await show(reply.message); return; }
    dialog.close();
    showLog(reply.view);
  };
  $('search-cancel').onclick = () => dialog.close();
  dialog.showModal();
}

async function pathDialog() {
  const dialog = $('dlg-logpath');
  const shown = await get('/api/log/path');
  $('logpath-path').value = shown.path;
  $('logpath-size').value = String(shown.size);
  $('logpath-ok').onclick = async () => {
    const reply = await post('/api/log/path', { path: $('logpath-path').value, size: $('logpath-size').value });
    if (reply.message) { await show(reply.message); return; }
    dialog.close();
    showLog(reply.view);
  };
  $('logpath-cancel').onclick = () => dialog.close();
  dialog.showModal();
}

// ---- wiring ----

function wire() {
  $('language-button').addEventListener('click', () => { $('language-menu').hidden = !$('language-menu').hidden; });
  $('run-mode').addEventListener('change', async () => {
    applyState(await post('/api/mode', { mode: Number($('run-mode').value) }));
  });
  $('detail').addEventListener('click', () => show(texts.UTF8_WIN_KARROWMAP_SRV_DETAIL));
  for (const name of ['install', 'remove', 'start', 'stop']) $(name).addEventListener('click', () => mainAction(name));
  $('login-settings').addEventListener('click', openLoginSettings);
  $('run-log').addEventListener('click', openRunLog);

  $('remote-allow').addEventListener('change', applyRemoteState);
  $('entry-add').addEventListener('click', addEntry);
  $('entry-modify').addEventListener('click', modifyEntry);
  $('entry-delete').addEventListener('click', deleteEntry);
  $('readonly-admin').addEventListener('click', openReadonly);
  $('login-ok').addEventListener('click', saveLoginSettings);
  $('login-cancel').addEventListener('click', () => $('dlg-login').close());

  $('log-refresh').addEventListener('click', async () => showLog(await get('/api/log')));
  $('log-next').addEventListener('click', () => logAction('/api/log/next'));
  $('log-previous').addEventListener('click', () => logAction('/api/log/previous'));
  $('log-lookup').addEventListener('click', searchDialog);
  $('log-clear').addEventListener('click', () => logAction('/api/log/clear'));
  $('log-change').addEventListener('click', pathDialog);
  $('log-close').addEventListener('click', () => $('dlg-log').close());
}

async function start() {
  wire();
  await loadTexts();
  await refreshState();
  await refreshStatusPanel();
  setInterval(() => refreshState().catch(() => {}), 1000);
  setInterval(() => refreshStatusPanel().catch(() => {}), 2000);
}

start();
