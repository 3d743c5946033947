// The administration page: every action is one request to the console,
// which speaks the administrators' commands to the server.
'use strict';
let texts = {};
let users = [];
let groups = [];
let selected = null;  // the user shown in the form
let selectedGroup = 0;  // the group shown in its form
let map = null;
let tileLayer = null;
let trackLine = null;
const markers = new Map();  // user id -> circle marker
let livePoll = null;
let centred = false;  // the map has been brought to a position once
// What the map shows, for whoever checks the page (the browser test).
window.adminMap = { positions: {}, track: [] };

const $ = (id) => document.getElementById(id);
const text = (key) => texts[key] || key;

async function call(path, body) {
  const options = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const answer = await (await fetch(path, options)).json();
  $('error').textContent = answer.error || '';
  return answer;
}

function putTexts() {
  for (const element of document.querySelectorAll('[data-text]')) element.textContent = text(element.dataset.text);
  for (const element of document.querySelectorAll('[data-placeholder]')) element.placeholder = text(element.dataset.placeholder);
  document.title = text('UTF8_ADM_TITLE');
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const cell of cells) {
    const td = document.createElement('td');
    if (cell instanceof Node) td.append(cell); else td.textContent = cell;
    tr.append(td);
  }
  return tr;
}

function userName(id) {
  const user = users.find((u) => u.id === id);
  return user ? user.name : String(id);
}

function groupName(id) {
  const group = groups.find((g) => g.id === id);
  return group ? group.name : String(id);
}

function show(view) {
  for (const section of document.querySelectorAll('.view')) section.hidden = section.id !== `view-${view}`;
  for (const button of document.querySelectorAll('nav button')) button.classList.toggle('active', button.dataset.view === view);
  if (view === 'users') loadUsers();
  if (view === 'online') loadOnline();
  if (view === 'positions') openMap();
  if (view === 'messages') loadMessages();
}

// ---- users and groups ----
async function loadUsers() {
  const answer = await call('/api/admin/users');
  if (answer.error) return;
  users = answer.users;
  groups = answer.groups;
  drawUsers();
  const options = [[0, '-'], ...groups.map((g) => [g.id, g.name])];
  $('user-group').replaceChildren(...options.map(([id, name]) => new Option(name, id)));
  $('groups').replaceChildren(...groups.map((g) => {
    const li = document.createElement('li');
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = text('UTF8_DELETE');
    remove.onclick = async () => { if (!(await call('/api/admin/group/delete', { id: g.id })).error) loadUsers(); };
    const nameButton = document.createElement('button');
    nameButton.type = 'button';
    nameButton.className = 'group-name';
    nameButton.textContent = g.name;
    nameButton.onclick = () => { selectedGroup = g.id; $('group-name').value = g.name; };
    li.dataset.id = g.id;
    li.append(nameButton, ' ', remove);
    return li;
  }));
  for (const select of [$('message-to'), $('track-user')])
    select.replaceChildren(...users.map((u) => new Option(`${u.name} (${u.id})`, u.id)));
}

function drawUsers() {
  const find = $('user-search').value.trim().toLowerCase();
  const shown = users.filter((u) => !find || u.name.toLowerCase().includes(find) || String(u.id).includes(find));
  $('users').tBodies[0].replaceChildren(...shown.map((u) => {
    const tr = row([u.id, u.name, u.group ? groupName(u.group) : '', u.online ? '●' : '']);
    tr.dataset.id = u.id;
    tr.classList.toggle('selected', selected === u.id);
    tr.onclick = () => pick(u.id);
    return tr;
  }));
}

async function pick(id) {
  const user = users.find((u) => u.id === id);
  selected = id;
  drawUsers();
  $('user-id').value = user.id;
  $('user-name').value = user.name;
  $('user-group').value = user.group;
  $('user-password').value = '';
  const details = await call(`/api/admin/user/${id}`);
  if (details.error) return;
  $('user-devices').value = details.devices.join('\n');
  const t = details.tracking;
  $('track-show').checked = t.showflag;
  $('track-interval').value = t.interval;
  $('track-days').value = t.saveday;
  const parts = [`${text('UTF8_ADM_STORED_POSITIONS')}: ${t.count}`];
  if (details.detail) parts.push(`${text('UTF8_ADM_DETAIL_VALUE')}: ${details.detail.value}`);
  $('user-detail').textContent = parts.join(' · ');
}

function userForm(isNew) {
  return {
    new: isNew,
    id: Number($('user-id').value),
    name: $('user-name').value.trim(),
    group: Number($('user-group').value),
    password: $('user-password').value,
    devices: $('user-devices').value.split('\n').map((line) => line.trim()).filter(Boolean),
  };
}

async function saveUser(isNew) {
  const answer = await call('/api/admin/user', userForm(isNew));
  $('user-password').value = '';
  if (!answer.error) { selected = Number($('user-id').value); loadUsers(); }
}

// ---- who is online ----
async function loadOnline() {
  const answer = await call('/api/admin/online');
  if (answer.error) return;
  $('online').tBodies[0].replaceChildren(...answer.sessions.map((s) => {
    const end = document.createElement('button');
    end.type = 'button';
    end.className = 'end-session';
    end.textContent = text('UTF8_ADM_END_SESSION');
    end.onclick = async () => { if (!(await call('/api/admin/online/end', { socket: s.socket, id: s.id, machine: s.machine })).error) setTimeout(loadOnline, 500); };
    const tr = row([s.name, s.id, s.address, s.seconds, end]);
    tr.dataset.id = s.id;
    return tr;
  }));
}

// ---- positions ----
async function openMap() {
  if (!map) {
    map = L.map('map').setView([30, 110], 3);
    const answer = await call('/api/admin/maps');
    const maps = answer.maps || [];
    $('map-select').replaceChildren(...maps.map((m) => new Option(`${m.name} (${m.number})`, m.number)));
    $('map-select').onchange = () => useMap($('map-select').value);
    if (maps.length) useMap(maps[0].number);
    const now = new Date();
    const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19);
    $('track-from').value = local(new Date(now.getTime() - 86400000));
    $('track-to').value = local(new Date(now.getTime() + 3600000));
  }
  map.invalidateSize();
  drawPositions(await call('/api/admin/positions'), true);
}

// Runs from the login on: keeps the server connection alive, moves the
// markers and brings in messages to the server as they arrive.
async function poll() {
  const answer = await (await fetch('/api/admin/live')).json();
  if (answer.error) return;
  if (!answer.connected) $('error').textContent = text('UTF8_ADM_NOT_CONNECTED');
  drawPositions(answer, false);
}

function useMap(number) {
  if (tileLayer) tileLayer.remove();
  tileLayer = L.tileLayer(`/admin/tiles/${number}/{z}/{x}/{y}`, { maxZoom: 20, className: 'store-tiles' }).addTo(map);
}

function drawPositions(answer, fit) {
  if (answer.messages > 0 && !$('view-messages').hidden) loadMessages();
  if (answer.error || !answer.positions || !map) return;
  for (const p of answer.positions) {
    const at = [p.lat, p.lng];
    window.adminMap.positions[p.id] = { lat: p.lat, lng: p.lng, time: p.time };
    let marker = markers.get(p.id);
    if (!marker) {
      marker = L.circleMarker(at, { radius: 7, color: '#c00', className: `user-marker user-${p.id}` }).addTo(map);
      marker.bindTooltip(userName(p.id), { permanent: true, direction: 'right' });
      markers.set(p.id, marker);
    }
    marker.setLatLng(at);
  }
  // The view follows the first positions there are: those of the opening
  // call, or the first live report when nobody had a position yet.
  if ((fit || !centred) && answer.positions.length) {
    centred = true;
    map.setView([answer.positions[0].lat, answer.positions[0].lng], Math.max(map.getZoom(), 12), { animate: false });
  }
}

async function drawTrack() {
  const seconds = (input) => Math.floor(new Date(input.value).getTime() / 1000);
  const answer = await call('/api/admin/track', { id: Number($('track-user').value), from: seconds($('track-from')), to: seconds($('track-to')) });
  if (answer.error) return;
  if (trackLine) trackLine.remove();
  const line = answer.points.map((p) => [p.lat, p.lng]);
  window.adminMap.track = line;
  trackLine = L.polyline(line, { color: '#06c', weight: 4, className: 'track-line' }).addTo(map);
  if (line.length) map.fitBounds(trackLine.getBounds(), { maxZoom: 16, animate: false });
  $('track-count').textContent = `${answer.points.length} ${text('UTF8_ADM_POINTS')}` + (answer.capped ? ` (${text('UTF8_ADM_CAPPED').replace('%d', answer.cap)})` : '');
}

// ---- messages ----
async function loadMessages() {
  const answer = await call('/api/admin/messages');
  if (answer.error) return;
  const bySender = new Map();
  for (const m of answer.messages) bySender.set(m.sender, [...(bySender.get(m.sender) || []), m]);
  $('inbox').replaceChildren(...[...bySender].map(([sender, list]) => {
    const li = document.createElement('li');
    const read = document.createElement('button');
    read.type = 'button';
    read.textContent = text('UTF8_ADM_MARK_READ');
    read.onclick = async () => { if (!(await call('/api/admin/messages/read', { sender })).error) loadMessages(); };
    li.append(`${userName(sender)}: ${list.map((m) => m.text).join(' / ')} `, read);
    return li;
  }));
}

async function sendMessage() {
  const answer = await call('/api/admin/message', { to: Number($('message-to').value), everyone: $('message-everyone').checked, text: $('message-text').value });
  $('message-sent').textContent = answer.error ? '' : text('UTF8_ADM_SENT').replace('%d', answer.sent);
}

// ---- start ----
async function start() {
  texts = await (await fetch('/api/texts')).json();
  putTexts();
  $('login').onsubmit = async (event) => {
    event.preventDefault();
    const answer = await call('/api/admin/login', { password: $('login-password').value });
    $('login-password').value = '';
    if (answer.error) return;
    $('login').hidden = true;
    $('views').hidden = false;
    $('logout').hidden = false;
    show('users');
    if (!livePoll) livePoll = setInterval(poll, 1000);
  };
  $('logout').onclick = async () => { await call('/api/admin/logout', {}); location.reload(); };
  for (const button of document.querySelectorAll('nav button')) button.onclick = () => show(button.dataset.view);
  $('user-search').oninput = drawUsers;
  $('user-add').onclick = () => saveUser(true);
  $('user-save').onclick = () => saveUser(false);
  $('user-delete').onclick = async () => { if (!(await call('/api/admin/user/delete', { id: Number($('user-id').value) })).error) loadUsers(); };
  $('track-save').onclick = () => call('/api/admin/tracking', { id: Number($('user-id').value), showflag: $('track-show').checked, interval: Number($('track-interval').value), saveday: Number($('track-days').value) });
  const saveGroup = async (id) => { if (!(await call('/api/admin/group', { id, parent: 0, name: $('group-name').value.trim() })).error) loadUsers(); };
  $('group-add').onclick = () => saveGroup(0);
  $('group-save').onclick = () => { if (selectedGroup) saveGroup(selectedGroup); };
  $('online-refresh').onclick = loadOnline;
  $('track-show-button').onclick = drawTrack;
  $('message-send').onclick = sendMessage;
}
start();
