// Helpers for the scenarios that drive the interface itself: a synchronised account, the page's
// calls to the core as they leave over its WebSocket, the rows of the message list, the message
// frame's text and paint, a local HTTP server that counts requests, and headers of message files.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { waitFor, withDeadline } from './harness.mjs';

/** Adds user@kestro.test through the core and synchronises it; resolves with the account. */
export async function syncedAccount(k, user, { expect } = {}) {
  const account = await k.addAccount(user);
  await k.call('SyncAccount', account.id);
  if (expect !== undefined) {
    await waitFor(async () => (await k.call('FolderCount', account.id, 'INBOX')) === expect,
      { timeout: 30000, what: `${expect} messages in ${user}'s INBOX` });
  }
  return account;
}

/**
 * `before` for t.open: the page starts in `lang` (top window only: the message frame has no
 * storage); with `keep`, only when no language is stored yet, so that a choice survives reloads.
 */
export function inLanguage(lang, { keep = false } = {}) {
  return (page) => page.addInitScript(([l, k]) => {
    if (window === window.top && !(k && localStorage.getItem('kestro.lang'))) localStorage.setItem('kestro.lang', l);
  }, [lang, keep]);
}

/**
 * Records every bound-method call the page sends ({ method, args }, in order) into `calls`;
 * use as (part of) t.open's `before`.
 */
export function recordCalls(calls) {
  return (page) => page.on('websocket', (ws) => ws.on('framesent', (f) => {
    try {
      const m = JSON.parse(String(f.payload));
      if (m && typeof m.method === 'string') calls.push({ method: m.method, args: m.args });
    } catch {
      /* not a call */
    }
  }));
}

/** Runs several `before` hooks in order. */
export const both = (...hooks) => async (page) => {
  for (const h of hooks) await h(page);
};

/** The drawn message rows (placeholders left out), top to bottom. */
export function listRows(page) {
  return page.$$eval('.msglist-scroll .msg-row:not(.placeholder)', (els) => els
    .map((e) => ({
      offset: Number(e.dataset.offset),
      uid: Number(e.dataset.uid),
      subject: e.querySelector('.subject')?.textContent.trim() ?? '',
      unread: e.classList.contains('unread'),
      active: e.classList.contains('active'),
      selected: e.classList.contains('selected'),
    }))
    .sort((a, b) => a.offset - b.offset));
}

/** Waits until the list shows exactly n rows (and no placeholder); resolves with them. */
export async function waitRows(page, n, what = `${n} rows in the list`) {
  return waitFor(async () => {
    const rows = await listRows(page);
    const ph = await page.locator('.msglist-scroll .msg-row.placeholder').count();
    return rows.length === n && ph === 0 && rows;
  }, { timeout: 20000, what });
}

/** The message frame's body text once the frame holds `expect` (a string or RegExp). */
export async function frameText(page, expect, timeout = 10000) {
  const body = page.frameLocator('iframe.message-frame').locator('body');
  let last = '';
  await waitFor(async () => {
    last = await body.innerText({ timeout: 2000 }).catch(() => '');
    return typeof expect === 'string' ? last.includes(expect) : expect.test(last);
  }, { timeout, what: `message frame text ${expect} (last seen: ${JSON.stringify(last.slice(0, 200))})` });
  return last;
}

/** Distinct colours in a PNG (ImageMagick's identify, as the desktop test uses). */
export function colours(png) {
  return Number(execFileSync('identify', ['-format', '%k', 'png:-'], { input: png, timeout: 10000 }).toString());
}

/**
 * Waits until the message frame is drawn on screen with its text, not left blank: a frame that
 * navigates twice while it is being created can stay unpainted in Chromium.
 */
export async function framePainted(page, timeout = 8000) {
  const frame = page.locator('iframe.message-frame');
  const end = Date.now() + timeout;
  for (;;) {
    const n = colours(await frame.screenshot({ timeout: 5000 }));
    if (n > 8) return;
    if (Date.now() > end) throw new Error(`the message frame is not painted: ${n} colours on screen after ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 300));
  }
}

/** The reader's subject once it is `subject`. */
export async function readerShows(page, subject, timeout = 10000) {
  await waitFor(async () => (await page.locator('.reader-subject').textContent({ timeout: 1000 }).catch(() => null))?.trim() === subject,
    { timeout, what: `reader subject "${subject}" (shows "${await page.locator('.reader-subject').textContent({ timeout: 500 }).catch(() => '')}")` });
}

// 1x1 transparent PNG.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

/**
 * A local HTTP server on 127.0.0.1 that answers every request with a 1x1 PNG and keeps the paths
 * asked for in `hits`. Close it with close().
 */
export async function countingServer() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store', 'Access-Control-Allow-Origin': '*' });
    res.end(PIXEL);
  });
  await withDeadline(new Promise((r) => server.listen(0, '127.0.0.1', r)), 5000, 'local HTTP server');
  return {
    hits,
    base: `http://127.0.0.1:${server.address().port}`,
    count: (part) => hits.filter((h) => h.includes(part)).length,
    close: () => new Promise((r) => server.close(r)),
  };
}

/** A header of a message file (unfolded, raw: encoded words stay as they are). */
export function header(file, name) {
  const head = readFileSync(file, 'latin1').split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]+/g, ' ');
  return new RegExp(`^${name}: *(.*)$`, 'im').exec(head)?.[1].trim();
}

// Letters and words only Romanian texts of the page use (the product's own words, like "Kestro",
// and shared ones, like "Calendar", left out).
const ROMANIAN = /[ăâîșțşţĂÂÎȘȚ]|\b(Niciun|Apasă|Cont|Sincroniz\w*|Mesaj\w*|Scrie|Limbă|Gata|fără|foldere|Eroare|Conectează|Lun|Mie|Vin|Dum|Ianuarie|Decembrie|Alege|trage)\b/u;

/** Fails when the page's text, tooltips, names or placeholders hold a Romanian word. */
export async function noRomanian(page, what) {
  const texts = await page.evaluate(() => {
    const out = [document.body.innerText];
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]'))
      for (const a of ['title', 'aria-label', 'placeholder']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
    return out;
  });
  const hit = texts.find((t) => ROMANIAN.test(t));
  if (hit) throw new Error(`${what}: Romanian text shown: ${JSON.stringify(hit.match(ROMANIAN)[0])} in ${JSON.stringify(hit.slice(0, 200))}`);
}
