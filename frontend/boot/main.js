// The boot page: proves the bridge in every front until the full interface arrives.
import { backend, on, front } from './bridge.js';

const app = document.getElementById('app');
const status = document.getElementById('boot-status');
const events = [];

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, attrs);
  for (const c of children) e.append(c);
  return e;
}

on('sync:event', (ev) => {
  events.unshift(ev);
  events.length = Math.min(events.length, 300);
  const list = document.getElementById('events');
  if (list) list.prepend(eventRow(ev));
});

function eventRow(ev) {
  return el('li', { className: ev.isError ? 'error' : '' },
    `${ev.time} ${ev.accountEmail || ev.accountId} ${ev.folder} ${ev.phase} ${ev.detail}`);
}

async function bench(n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await backend.IsOffline();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(3);
  await backend.BootMark(`bench IsOffline n=${n} p50=${q(0.5)}ms p99=${q(0.99)}ms`);
}

async function start() {
  backend.BootMark(`boot screen (${front})`);
  status.textContent = 'Opening the mail store…';
  try {
    await backend.WaitReady();
  } catch (e) {
    status.textContent = `Kestro could not start: ${e.message}`;
    status.className = 'error';
    backend.BootMark('ready failed');
    return;
  }
  backend.BootMark('ready');
  const accounts = el('ul', { id: 'accounts' });
  const main = el('div', { className: 'main', id: 'main' },
    el('h1', {}, 'Kestro'),
    el('h2', {}, 'Accounts'), accounts,
    el('h2', {}, 'Synchronisation'), el('ul', { id: 'events' }, ...events.map(eventRow)));
  app.replaceChildren(main);
  try {
    const list = (await backend.ListAccounts()) ?? [];
    if (list.length === 0) accounts.append(el('li', {}, 'No accounts yet.'));
    for (const a of list) accounts.append(el('li', {}, `${a.name} <${a.email}>`));
  } catch (e) {
    accounts.append(el('li', { className: 'error' }, e.message));
  }
  document.body.dataset.ready = '1';
  backend.BootMark('accounts listed');
  const m = /bench=(\d+)/.exec(location.hash);
  if (m) await bench(Number(m[1]));
}

start();
