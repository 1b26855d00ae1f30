// The console: login, the collector's service, host resources, logs and settings.
'use strict';

const $ = (selector) => document.querySelector(selector);
let token = sessionStorage.getItem('token') || '';
const sockets = [];

function wsUrl(path) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${path}?token=${encodeURIComponent(token)}`;
}

async function call(method, path, body) {
  const headers = { Authorization: `Bearer ${token}` };
  let payload = body;
  if (body && !(body instanceof FormData)) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  const response = await fetch(path, { method, headers, body: payload });
  if (response.status === 401) {
    logout();
    throw new Error('登录已过期');
  }
  const text = await response.text();
  try { return JSON.parse(text); } catch { return { code: response.status, message: text }; }
}

function show(view) {
  $('#login-view').hidden = view !== 'login';
  $('#console-view').hidden = view !== 'console';
}

function logout() {
  token = '';
  sessionStorage.removeItem('token');
  sockets.splice(0).forEach((socket) => socket.close());
  show('login');
}

function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
  return `${n.toFixed(i ? 1 : 0)} ${units[i]}`;
}

function openStream(path, onMessage) {
  const socket = new WebSocket(wsUrl(path));
  socket.onmessage = (event) => onMessage(event.data);
  sockets.push(socket);
  return socket;
}

function startStreams() {
  openStream('/websocket/movrikstatus', (data) => {
    const message = JSON.parse(data);
    $('#collector-state').textContent = message.state || '…';
    $('#collector-version').textContent = message.version || '…';
    if (message.mVersion) $('#manager-version').textContent = message.mVersion;
  });
  openStream('/websocket/serverinfo', (data) => {
    const info = JSON.parse(data);
    $('#cpu').textContent = `${info.cpuPercent.toFixed(1)} %`;
    const mem = info.memBaseInfo;
    $('#memory').textContent = `${bytes(mem.used)} / ${bytes(mem.total)} (${mem.usedPercent.toFixed(1)} %)`;
    const swap = info.swapBaseInfo;
    $('#swap').textContent = `${bytes(swap.used)} / ${bytes(swap.total)}`;
    const rows = Object.entries(info.diskBaseInfoMap || {}).map(([mount, disk]) =>
      `<tr><td>${escape(mount)}</td><td>${bytes(disk.used)}</td><td>${bytes(disk.total)}</td><td>${disk.usedPercent.toFixed(1)} %</td></tr>`);
    $('#disks tbody').innerHTML = rows.join('');
  });
}

function escape(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));
}

async function enterConsole() {
  show('console');
  const info = await call('GET', '/movrikManage/getUserInfo');
  if (info.data) $('#user-name').textContent = info.data.name || info.data.userName;
  const key = await call('POST', '/movrikManage/getApiKey');
  $('#api-key').textContent = key.data || '(未设置)';
  startStreams();
  refreshLogs();
}

async function refreshLogs() {
  const service = $('#log-service').value;
  const answer = await call('GET', `/movrikManage/logs/${encodeURIComponent(service)}`);
  const list = $('#log-files');
  list.innerHTML = '';
  (answer.data || []).forEach((name) => {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = '#';
    link.textContent = name;
    link.onclick = (event) => { event.preventDefault(); download(service, name); };
    item.append(link);
    list.append(item);
  });
}

async function download(service, filename) {
  const response = await fetch('/movrikManage/downloadLog', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ service, filename }),
  });
  const blob = await response.blob();
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = filename;
  link.click();
  URL.revokeObjectURL(link.href);
}

let logSocket = null;
function followLog() {
  if (logSocket) logSocket.close();
  const pre = $('#log-lines');
  pre.textContent = '';
  logSocket = openStream(`/websocket/log/${encodeURIComponent($('#log-service').value)}`, (line) => {
    pre.textContent += `${line}\n`;
    if (pre.textContent.length > 200000) pre.textContent = pre.textContent.slice(-100000);
    pre.scrollTop = pre.scrollHeight;
  });
}

function report(target, answer) {
  $(target).textContent = answer.message || (answer.code === 200 ? '成功' : `失败 (${answer.code})`);
}

$('#login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const response = await fetch('/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: form.get('username'), password: form.get('password') }),
  });
  const answer = await response.json();
  if (answer.code !== 200) {
    $('#login-error').textContent = answer.message || '登录失败';
    return;
  }
  token = answer.data.token;
  sessionStorage.setItem('token', token);
  $('#login-error').textContent = '';
  enterConsole();
});

document.querySelectorAll('[data-action]').forEach((button) => {
  button.addEventListener('click', async () => {
    button.disabled = true;
    $('#action-result').textContent = '处理中…';
    try {
      report('#action-result', await call('GET', `/movrikManage/${button.dataset.action}`));
    } finally {
      button.disabled = false;
    }
  });
});

function uploadForm(selector, path, resultTarget) {
  $(selector).addEventListener('submit', async (event) => {
    event.preventDefault();
    $(resultTarget).textContent = '上传中…';
    report(resultTarget, await call('POST', path, new FormData(event.target)));
  });
}
uploadForm('#upgrade-form', '/movrikManage/update', '#action-result');
uploadForm('#self-upgrade-form', '/movrikManage/updateSelf', '#settings-result');
uploadForm('#ui-upgrade-form', '/movrikManage/updateUi', '#settings-result');

$('#user-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  report('#settings-result', await call('POST', '/movrikManage/editUser', Object.fromEntries(form)));
});
$('#ntp-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  report('#settings-result', await call('POST', '/movrikManage/updateNtp', { ntp: new FormData(event.target).get('ntp') }));
});
$('#gen-api-key').addEventListener('click', async () => {
  const answer = await call('POST', '/movrikManage/genApiKey');
  if (answer.data) $('#api-key').textContent = answer.data;
  report('#settings-result', answer);
});
$('#log-refresh').addEventListener('click', refreshLogs);
$('#log-service').addEventListener('change', refreshLogs);
$('#log-follow').addEventListener('click', followLog);
$('#logout').addEventListener('click', logout);

if (token) enterConsole(); else show('login');
