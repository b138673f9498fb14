// Helpers for the browser scenarios: `kestro serve` on private folders with the test servers'
// settings, Chromium through playwright-core, test mailboxes filled over IMAPS, screenshots, and
// deadlines on every wait.
//
// A scenario is a file NAME_e2e.mjs in this folder (ctest runs it as e2e.NAME). Its header names
// the test users it touches, so that scenarios sharing a mailbox never run at the same time:
//   // users: web01 web02 cal15   (mail users webNN, Radicale users calNN)
//   // timeout: 180            (seconds, optional)
// and its body is one call to scenario():
//   import { scenario } from './harness.mjs';
//   scenario(async (t) => {
//     await t.fillMailbox('web01', t.corpus('notmuch-default', 5));
//     const k = await t.serve();
//     await k.addAccount('web01');
//     const page = await t.open(k);
//     await t.screenshot(page, 'inbox');
//   });
// It runs as `node NAME_e2e.mjs KESTRO_BINARY ARTEFACT_DIR [TIMEOUT_SECONDS]`. Exit 77 (skip) only
// outside CI, when playwright-core, the test servers or the corpus are missing; with
// KESTRO_REQUIRE_SERVERS=1 (scripts/test) they fail instead.
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import tls from 'node:tls';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, '..', '..');
const required = process.env.KESTRO_REQUIRE_SERVERS === '1';

/** Thrown to end a scenario as skipped (outside CI only). */
class Skip extends Error {}

/** Skips the scenario (exit 77) outside CI, fails it in CI. */
export function requireThat(ok, why) {
  if (ok) return;
  if (required) throw new Error(`${why} (KESTRO_REQUIRE_SERVERS=1)`);
  throw new Skip(why);
}

/** The promise, or a rejection naming `what` after ms milliseconds. */
export function withDeadline(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** Polls fn until it returns a truthy value (returned), or fails after timeout ms. */
export async function waitFor(fn, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not reached within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** A variable the test servers export (scripts/testenv). */
export function testenv(name) {
  const v = process.env[name];
  requireThat(v, `${name} is not set: the test servers are not running (scripts/testenv start)`);
  return v;
}

/** ../shared/corpus beside the checkout, or $KESTRO_CORPUS. */
export function corpusDir() {
  const dir = process.env.KESTRO_CORPUS || resolve(sourceDir, '..', 'shared', 'corpus');
  requireThat(existsSync(dir), `the corpus is absent (${dir})`);
  return dir;
}

/**
 * Paths of real messages from mail/real/SET: the first n (in file order), or the given names
 * ('000042.eml' or 42).
 */
export function corpus(set, nOrNames) {
  const dir = join(corpusDir(), 'mail', 'real', set);
  requireThat(existsSync(dir), `no corpus set ${set}`);
  if (Array.isArray(nOrNames)) {
    return nOrNames.map((n) => join(dir, typeof n === 'number' ? `${String(n).padStart(6, '0')}.eml` : n));
  }
  const all = readdirSync(dir).filter((f) => f.endsWith('.eml')).sort();
  if (all.length < nOrNames) throw new Error(`corpus set ${set} has ${all.length} messages, not ${nOrNames}`);
  return all.slice(0, nOrNames).map((f) => join(dir, f));
}

// ---------------------------------------------------------------------------------------------
// IMAP: a minimal client over node:tls, enough to empty a folder and APPEND messages.

class Imap {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.waiters = [];
    this.tag = 0;
    this.closed = null;
    socket.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.pump();
    });
    const end = (e) => {
      this.closed = e || new Error('IMAP connection closed');
      for (const w of this.waiters.splice(0)) w.reject(this.closed);
    };
    socket.on('error', end);
    socket.on('close', () => end());
  }

  static async connect(timeoutMs) {
    const socket = tls.connect({
      host: testenv('KESTRO_IMAP_HOST'),
      port: Number(testenv('KESTRO_IMAPS_PORT')),
      ca: readFileSync(testenv('KESTRO_TEST_CA')),
      servername: 'localhost',
    });
    socket.setTimeout(timeoutMs, () => socket.destroy(new Error(`IMAP: silent for ${timeoutMs} ms`)));
    const c = new Imap(socket);
    const greeting = await c.line();
    if (!greeting.startsWith('* OK')) throw new Error(`IMAP greeting: ${greeting}`);
    return c;
  }

  pump() {
    while (this.waiters.length) {
      const w = this.waiters[0];
      if (w.bytes !== undefined) {
        if (this.buf.length < w.bytes) return;
        const data = this.buf.subarray(0, w.bytes);
        this.buf = this.buf.subarray(w.bytes);
        this.waiters.shift().resolve(Buffer.from(data));
        continue;
      }
      const nl = this.buf.indexOf('\n');
      if (nl < 0) return;
      const text = this.buf.subarray(0, nl).toString('utf8').replace(/\r$/, '');
      this.buf = this.buf.subarray(nl + 1);
      this.waiters.shift().resolve(text);
    }
  }

  /** The next n bytes (a literal's content). */
  bytes(n) {
    if (this.closed) return Promise.reject(this.closed);
    return new Promise((resolve, reject) => {
      this.waiters.push({ bytes: n, resolve, reject });
      this.pump();
    });
  }

  /** Every message of the selected folder: [{ uid, flags, raw }] in UID order. */
  async fetchAll() {
    const tag = `w${++this.tag}`;
    this.socket.write(`${tag} UID FETCH 1:* (UID FLAGS BODY.PEEK[])\r\n`);
    const out = [];
    for (;;) {
      const l = await this.line();
      if (l.startsWith(`${tag} `)) {
        if (!l.startsWith(`${tag} OK`)) throw new Error(`IMAP FETCH: ${l}`);
        return out.sort((a, b) => a.uid - b.uid);
      }
      const lit = /^\* \d+ FETCH \((.*)\{(\d+)\}$/.exec(l);
      if (!lit) continue;
      const raw = await this.bytes(Number(lit[2]));
      const rest = await this.line();
      const head = lit[1] + rest;
      out.push({
        uid: Number(/UID (\d+)/.exec(head)?.[1]),
        flags: (/FLAGS \(([^)]*)\)/.exec(head)?.[1] ?? '').split(' ').filter(Boolean),
        raw,
      });
    }
  }

  line() {
    if (this.closed) return Promise.reject(this.closed);
    return new Promise((resolve, reject) => {
      this.waiters.push({ resolve, reject });
      this.pump();
    });
  }

  // Sends one command (literals as Buffers, each sent after the server's "+"); resolves with
  // the untagged lines and the tagged line, or rejects on NO/BAD unless `allowNo`.
  async command(parts, { allowNo = false } = {}) {
    const tag = `w${++this.tag}`;
    const chunks = Array.isArray(parts) ? parts : [parts];
    const untagged = [];
    let head = `${tag} `;
    for (let i = 0; i < chunks.length; i++) {
      const c = chunks[i];
      if (Buffer.isBuffer(c)) {
        this.socket.write(`${head}{${c.length}}\r\n`);
        for (;;) {
          const l = await this.line();
          if (l.startsWith('+')) break;
          if (l.startsWith(tag)) throw new Error(`IMAP ${chunks[0]}: ${l}`);
          untagged.push(l);
        }
        this.socket.write(c);
        head = '';
      } else {
        head += c;
      }
    }
    this.socket.write(`${head}\r\n`);
    for (;;) {
      const l = await this.line();
      if (!l.startsWith(`${tag} `)) {
        untagged.push(l);
        continue;
      }
      const status = l.slice(tag.length + 1);
      if (!status.startsWith('OK') && !(allowNo && status.startsWith('NO'))) {
        throw new Error(`IMAP ${String(chunks[0]).split(' ')[0]}: ${status}`);
      }
      return { untagged, status };
    }
  }

  close() {
    this.socket.end('z LOGOUT\r\n');
    this.socket.destroy();
  }
}

const quote = (s) => `"${String(s).replace(/[\\"]/g, (c) => `\\${c}`)}"`;

/**
 * Puts messages into user@kestro.test's folder over IMAPS (APPEND), after emptying the folder
 * unless `keep`. `files` are paths or { path | data, flags } entries; lone LF become CRLF.
 * Resolves with the UIDs the server gave, in order.
 */
export async function fillMailbox(user, files, { folder = 'INBOX', keep = false, flags = [], timeout = 60000 } = {}) {
  const work = async () => {
    const c = await Imap.connect(Math.min(timeout, 30000));
    try {
      await c.command(`LOGIN ${quote(`${user}@kestro.test`)} ${quote(`${user}-pw`)}`);
      if (folder.toUpperCase() !== 'INBOX') await c.command(`CREATE ${quote(folder)}`, { allowNo: true });
      if (!keep) {
        const sel = await c.command(`SELECT ${quote(folder)}`);
        const exists = sel.untagged.map((l) => /^\* (\d+) EXISTS/.exec(l)).find(Boolean);
        if (exists && Number(exists[1]) > 0) {
          await c.command('STORE 1:* +FLAGS.SILENT (\\Deleted)');
          await c.command('EXPUNGE');
        }
        await c.command('CLOSE');
      }
      const uids = [];
      for (const f of files) {
        const entry = typeof f === 'string' ? { path: f } : f;
        const raw = entry.data !== undefined ? Buffer.from(entry.data) : readFileSync(entry.path);
        const data = Buffer.from(raw.toString('latin1').replace(/\r?\n/g, '\r\n'), 'latin1');
        const fl = [...flags, ...(entry.flags ?? [])];
        const r = await c.command([`APPEND ${quote(folder)} (${fl.join(' ')}) `, data]);
        const m = /APPENDUID \d+ (\d+)/.exec(r.status);
        uids.push(m ? Number(m[1]) : null);
      }
      return uids;
    } finally {
      c.close();
    }
  };
  return withDeadline(work(), timeout, `fillMailbox(${user}, ${folder})`);
}

/**
 * The messages of user@kestro.test's folder over IMAPS, read without marking them seen:
 * [{ uid, flags, raw (Buffer) }] in UID order.
 */
export async function readMailbox(user, folder = 'INBOX', { timeout = 30000 } = {}) {
  const work = async () => {
    const c = await Imap.connect(Math.min(timeout, 30000));
    try {
      await c.command(`LOGIN ${quote(`${user}@kestro.test`)} ${quote(`${user}-pw`)}`);
      await c.command(`EXAMINE ${quote(folder)}`);
      return await c.fetchAll();
    } finally {
      c.close();
    }
  };
  return withDeadline(work(), timeout, `readMailbox(${user}, ${folder})`);
}

/** A folder name in IMAP's modified UTF-7 (RFC 3501 5.1.3). */
export function mutf7(name) {
  return name.replace(/&|[^\x20-\x7e]+/g, (run) => {
    if (run === '&') return '&-';
    const units = Buffer.alloc(run.length * 2);
    for (let i = 0; i < run.length; i++) units.writeUInt16BE(run.charCodeAt(i), i * 2);
    return `&${units.toString('base64').replace(/=+$/, '').replace(/\//g, ',')}-`;
  });
}

/** Deletes user@kestro.test's folders of these names over IMAPS (absent ones are no error). */
export async function dropFolders(user, names, { timeout = 30000 } = {}) {
  const work = async () => {
    const c = await Imap.connect(timeout);
    try {
      await c.command(`LOGIN ${quote(`${user}@kestro.test`)} ${quote(`${user}-pw`)}`);
      for (const name of names) await c.command(`DELETE ${quote(mutf7(name))}`, { allowNo: true });
    } finally {
      c.close();
    }
  };
  return withDeadline(work(), timeout, `dropFolders(${user})`);
}

// ---------------------------------------------------------------------------------------------
// CalDAV: the test Radicale, straight over HTTP with basic authentication, to set a user's
// calendars up and read back what the program stored.

/** One Radicale user (calNN, password calNN-pw) of the test servers. */
export class CalDav {
  constructor(user, { timeout = 15000 } = {}) {
    this.user = user;
    this.base = testenv('KESTRO_CALDAV_URL').replace(/\/+$/, '');
    this.home = `/${user}/`;
    this.timeout = timeout;
    this.auth = 'Basic ' + Buffer.from(`${user}:${user}-pw`).toString('base64');
  }

  /** The address a calendar account of the program uses: the user's home on the server. */
  get url() {
    return this.base + this.home;
  }

  /** One request; resolves with { status, text }, rejects on a status outside `ok`. */
  async request(method, path, { body, headers = {}, ok = [200, 201, 204, 207] } = {}) {
    const res = await withDeadline(fetch(this.base + path, {
      method,
      headers: { Authorization: this.auth, ...headers },
      body,
    }), this.timeout, `CalDAV ${method} ${path}`);
    const text = await res.text();
    if (!ok.includes(res.status)) throw new Error(`CalDAV ${method} ${path}: ${res.status} ${text.slice(0, 300)}`);
    return { status: res.status, text };
  }

  /** Deletes every collection of the user, then makes the calendars { id: display name }. */
  async reset(calendars) {
    const listing = await this.request('PROPFIND', this.home, {
      headers: { Depth: '1', 'Content-Type': 'application/xml' },
      body: '<?xml version="1.0"?><propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>',
      ok: [207, 404],
    });
    const hrefs = [...listing.text.matchAll(/<(?:\w+:)?href>([^<]+)<\/(?:\w+:)?href>/g)].map((m) => decodeURIComponent(m[1]));
    for (const h of hrefs) if (h !== this.home && h.startsWith(this.home)) await this.request('DELETE', h, { ok: [200, 204, 404] });
    for (const [id, name] of Object.entries(calendars)) {
      await this.request('MKCALENDAR', `${this.home}${id}/`, {
        headers: { 'Content-Type': 'application/xml' },
        body: '<?xml version="1.0"?><C:mkcalendar xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><set><prop>' +
          `<displayname>${name}</displayname><C:supported-calendar-component-set><C:comp name="VEVENT"/>` +
          '</C:supported-calendar-component-set></prop></set></C:mkcalendar>',
      });
    }
  }

  /** Stores an iCalendar object (lone LF become CRLF) under the calendar. */
  put(calendar, name, ics) {
    return this.request('PUT', `${this.home}${calendar}/${name}`, {
      headers: { 'Content-Type': 'text/calendar; charset=utf-8' },
      body: ics.replace(/\r?\n/g, '\r\n'),
    });
  }

  /** The whole calendar as one iCalendar text (Radicale answers GET on a collection so). */
  async text(calendar) {
    return (await this.request('GET', `${this.home}${calendar}/`)).text.replace(/\r\n[ \t]/g, '');
  }
}

// ---------------------------------------------------------------------------------------------
// kestro serve

/** One running `kestro serve` on fresh folders. */
export class Serve {
  /**
   * Starts the binary; resolves once it printed its address and (unless ready: false) its core
   * has finished starting (until then most calls answer "initializing").
   */
  static async start({ bin, artefacts, label = 'serve', env = {}, timeout = 30000, ready = true }) {
    const work = mkdtempSync(join(tmpdir(), 'kestro-e2e-'));
    const s = new Serve();
    s.bin = bin;
    s.artefacts = artefacts;
    s.work = work;
    s.label = label;
    s.runs = 0;
    s.home = join(work, 'home');
    s.configHome = join(work, 'config');
    s.dataDir = join(s.configHome, 'Kestro');
    s.downloads = join(s.home, 'Downloads');
    for (const d of [s.home, s.downloads, s.configHome, join(work, 'data'), join(work, 'cache')]) mkdirSync(d, { recursive: true });
    s.env = {
      ...process.env,
      HOME: s.home,
      XDG_CONFIG_HOME: s.configHome,
      XDG_DATA_HOME: join(work, 'data'),
      XDG_CACHE_HOME: join(work, 'cache'),
      KESTRO_DEBUG_METHODS: '1',
      // Reports at exit from libraries' caches are not ours; errors still abort.
      ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
      ...(process.env.KESTRO_TEST_CA ? { SSL_CERT_FILE: process.env.KESTRO_TEST_CA } : {}),
      ...env,
    };
    mkdirSync(artefacts, { recursive: true });
    await s.launch(timeout, ready);
    return s;
  }

  // Runs the binary on this serve's folders; resolves once it printed its address (and is ready).
  async launch(timeout, ready) {
    this.stderrPath = join(this.artefacts, `${this.label}${this.runs ? `-run${this.runs + 1}` : ''}-stderr.log`);
    this.runs++;
    const errLog = createWriteStream(this.stderrPath);
    this.proc = spawn(this.bin, ['serve'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stderr.pipe(errLog);
    this.exited = new Promise((r) => this.proc.on('exit', (code, sig) => r(code ?? `signal ${sig}`)));
    let out = '';
    const url = await withDeadline(new Promise((resolveUrl, reject) => {
      this.proc.stdout.on('data', (d) => {
        out += d;
        const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(out);
        if (m) resolveUrl(m[1]);
      });
      this.exited.then((code) => reject(new Error(`kestro serve exited with ${code} before printing its address: ${out}`)));
    }), timeout, 'kestro serve printing its address').catch((e) => {
      this.proc.kill('SIGKILL');
      throw e;
    });
    this.url = url;
    this.origin = new URL(url).origin;
    this.token = new URL(url).searchParams.get('token');
    if (ready) await this.waitReady(timeout);
  }

  /**
   * Stops the program (it must exit cleanly) and starts it again on the same home, configuration
   * and data folders, as a user restarting it would; the address and token are new. The data
   * directory is then the one the program reports (it follows a relocation).
   */
  async restart({ timeout = 30000 } = {}) {
    const code = await this.stop();
    if (code !== 0) throw new Error(`${this.label} exited with ${code} when stopped for a restart:\n${this.stderrTail()}`);
    await this.launch(timeout, true);
    this.dataDir = await this.call('CurrentDataDir');
  }

  /** Resolves once the core has finished starting; kills the process when it does not. */
  async waitReady(timeout = 30000) {
    try {
      await withDeadline(this.call('WaitReady'), timeout, 'WaitReady');
    } catch (e) {
      this.proc.kill('SIGKILL');
      throw e;
    }
  }

  /** The boot log so far ('' before it exists). */
  bootLog() {
    try {
      return readFileSync(join(this.dataDir, 'boot.log'), 'utf8');
    } catch {
      return '';
    }
  }

  /** Waits until the boot log holds `text`. */
  waitBootLog(text, timeout = 20000) {
    return waitFor(() => this.bootLog().includes(text), { timeout, what: `boot.log line "${text}"` });
  }

  /** Calls a bound method over HTTP; resolves with its result, rejects with the core's text. */
  async call(method, ...args) {
    const res = await withDeadline(fetch(`${this.origin}/api/call/${method}`, {
      method: 'POST',
      headers: { 'X-Kestro-Token': this.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    }), 60000, `call ${method}`);
    const text = await res.text();
    if (res.status !== 200) throw new Error(text);
    return text ? JSON.parse(text) : null;
  }

  /** Adds user@kestro.test (the test Dovecot over IMAPS, Postfix submission) as an account. */
  addAccount(user, extra = {}) {
    return this.call('AddAccount', {
      name: user,
      email: `${user}@kestro.test`,
      username: `${user}@kestro.test`,
      password: `${user}-pw`,
      authType: 'password',
      imapHost: testenv('KESTRO_IMAP_HOST'),
      imapPort: Number(testenv('KESTRO_IMAPS_PORT')),
      smtpHost: testenv('KESTRO_SMTP_HOST'),
      smtpPort: Number(testenv('KESTRO_SUBMISSION_PORT')),
      ...extra,
    });
  }

  /** SIGTERM, then SIGKILL after `timeout` ms; resolves with the exit code. */
  async stop(timeout = 15000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    let timer;
    const code = await Promise.race([
      this.exited,
      new Promise((r) => { timer = setTimeout(() => r(null), timeout); }),
    ]);
    clearTimeout(timer);
    if (code !== null) return code;
    this.proc.kill('SIGKILL');
    await this.exited;
    return `still running ${timeout} ms after SIGTERM`;
  }

  stderrTail(lines = 40) {
    try {
      return readFileSync(this.stderrPath, 'utf8').split('\n').slice(-lines).join('\n');
    } catch {
      return '';
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Chromium

export const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];

async function playwright() {
  try {
    return await import('playwright-core');
  } catch {
    requireThat(false, 'playwright-core is not installed: run `npm ci` in tests/e2e');
  }
}

/** Debian's Chromium (no browser download). */
export async function launchBrowser() {
  const { chromium } = await playwright();
  requireThat(existsSync('/usr/bin/chromium'), '/usr/bin/chromium is missing (scripts/setup installs it)');
  return withDeadline(chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs, timeout: 30000 }),
    40000, 'launching Chromium');
}

/**
 * Opens the served page in a new context and waits (unless ready: false) until start-up has
 * finished (body[data-ready="1"]). `before(page)` runs before the page loads (to listen from the
 * start). The page records its console in page.kestroConsole and its uncaught errors in
 * page.kestroErrors. `context` adds options of the browser context (timezoneId, locale).
 */
export async function openPage(browser, serve, { ready = true, timeout = 30000, viewport = { width: 1400, height: 900 }, before, context: extra = {} } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true, ...extra });
  context.setDefaultTimeout(timeout);
  const page = await context.newPage();
  page.kestroConsole = [];
  page.kestroErrors = [];
  page.on('console', (m) => page.kestroConsole.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.kestroErrors.push(e.stack || String(e)));
  if (before) await before(page);
  await page.goto(serve.url, { timeout });
  if (ready) await page.waitForSelector('body[data-ready="1"]', { timeout, state: 'attached' });
  return page;
}

// ---------------------------------------------------------------------------------------------
// The scenario runner

function header(file) {
  const head = readFileSync(file, 'utf8').split('\n').slice(0, 20).join('\n');
  const users = /^\/\/ users:(.*)$/m.exec(head);
  return { users: users ? users[1].trim().split(/\s+/).filter(Boolean) : [] };
}

/** What a scenario receives: the helpers above, bound to its artefact folder and cleaned up after. */
class Test {
  constructor(bin, artefacts, users) {
    this.bin = bin;
    this.artefacts = artefacts;
    this.users = users;
    this.serves = [];
    this.browsers = [];
    this.pages = [];
    this.shots = 0;
  }

  checkUser(user) {
    if (!this.users.includes(user)) {
      throw new Error(`user ${user} is not named in this file's "// users:" line (${this.users.join(' ') || 'none'})`);
    }
  }

  corpus(set, nOrNames) {
    return corpus(set, nOrNames);
  }

  fillMailbox(user, files, opts) {
    this.checkUser(user);
    return fillMailbox(user, files, opts);
  }

  readMailbox(user, folder, opts) {
    this.checkUser(user);
    return readMailbox(user, folder, opts);
  }

  dropFolders(user, names, opts) {
    this.checkUser(user);
    return dropFolders(user, names, opts);
  }

  /** The Radicale user calNN (named in the "// users:" line like the mail users). */
  caldav(user, opts) {
    this.checkUser(user);
    return new CalDav(user, opts);
  }

  /** Starts `kestro serve` (see Serve.start); stopped at the end of the scenario. */
  async serve(opts = {}) {
    const { ready = true, ...rest } = opts;
    const s = await Serve.start({ bin: this.bin, artefacts: this.artefacts, label: `serve${this.serves.length || ''}`, ...rest, ready: false });
    this.serves.push(s);
    if (ready) await s.waitReady();
    const addAccount = s.addAccount.bind(s);
    s.addAccount = (user, extra) => {
      this.checkUser(user);
      return addAccount(user, extra);
    };
    return s;
  }

  /** The shared Chromium (launched on first use). */
  async browser() {
    if (!this.browsers.length) this.browsers.push(await launchBrowser());
    return this.browsers[0];
  }

  /** A new page on `serve` (see openPage). */
  async open(serve, opts) {
    const page = await openPage(await this.browser(), serve, opts);
    this.pages.push(page);
    return page;
  }

  /** Saves ARTEFACTS/NAME.png. */
  async screenshot(page, name, opts = {}) {
    const path = join(this.artefacts, `${name}.png`);
    await page.screenshot({ path, timeout: 15000, ...opts });
    return path;
  }

  log(...args) {
    console.log(...args);
  }
}

/**
 * Runs fn(t) under the scenario's deadline, then closes the browser and stops every serve (a
 * serve that exits non-zero fails the scenario). On failure it keeps a screenshot of every page,
 * and prints the pages' text, console and errors, the boot logs and the ends of the stderr logs.
 */
export function scenario(fn) {
  const file = process.argv[1];
  const [bin, artefactsArg, timeoutArg] = process.argv.slice(2);
  const name = basename(file).replace(/_e2e\.mjs$/, '');
  const timeoutS = Number(timeoutArg || 120);
  // Room for the clean-up below before ctest's own timeout.
  const budget = Math.max(10, timeoutS - 20) * 1000;
  const run = async () => {
    if (!bin || !existsSync(bin)) throw new Error(`usage: node ${basename(file)} KESTRO_BINARY ARTEFACT_DIR [TIMEOUT_SECONDS]`);
    const artefacts = resolve(artefactsArg || join(tmpdir(), `kestro-e2e-${name}`));
    rmSync(artefacts, { recursive: true, force: true });
    mkdirSync(artefacts, { recursive: true });
    const t = new Test(resolve(bin), artefacts, header(file).users);
    const started = Date.now();
    let failure = null;
    try {
      await withDeadline(Promise.resolve().then(() => fn(t)), budget, `scenario ${name}`);
      for (const p of t.pages) {
        if (p.kestroErrors.length) throw new Error(`uncaught errors in the page:\n${p.kestroErrors.join('\n')}`);
      }
    } catch (e) {
      failure = e;
    }
    if (failure && !(failure instanceof Skip)) {
      console.error(`FAIL: ${failure.stack || failure}`);
      for (const [i, p] of t.pages.entries()) {
        await p.screenshot({ path: join(t.artefacts, `failure-${i}.png`), timeout: 5000 }).catch(() => {});
        console.error(`--- page ${i} text:\n${(await p.textContent('body', { timeout: 2000 }).catch(() => '?'))?.slice(0, 4000)}`);
        if (p.kestroConsole.length) console.error(`--- page ${i} console:\n${p.kestroConsole.slice(-60).join('\n')}`);
        if (p.kestroErrors.length) console.error(`--- page ${i} errors:\n${p.kestroErrors.join('\n')}`);
      }
      for (const s of t.serves) console.error(`--- ${s.label} boot.log:\n${s.bootLog()}`);
    }
    for (const b of t.browsers) await withDeadline(b.close(), 15000, 'closing Chromium').catch((e) => console.error(e.message));
    for (const s of t.serves) {
      const code = await s.stop();
      if (code !== 0 && !failure) failure = new Error(`${s.label} exited with ${code}`);
      if (code !== 0 || (failure && !(failure instanceof Skip))) console.error(`--- ${s.label} exited with ${code}; end of its stderr:\n${s.stderrTail()}`);
      if (!process.env.KESTRO_E2E_KEEP) rmSync(s.work, { recursive: true, force: true });
    }
    if (failure instanceof Skip) {
      console.log(`SKIP: ${failure.message}`);
      return 77;
    }
    if (failure) return 1;
    console.log(`ok: ${name} in ${((Date.now() - started) / 1000).toFixed(1)} s; artefacts in ${t.artefacts}`);
    return 0;
  };
  run().then((code) => {
    process.exitCode = code;
  }, (e) => {
    console.error(`FAIL: ${e.stack || e}`);
    process.exitCode = 1;
  }).finally(() => {
    // Whatever still holds the event loop (a stuck socket) must not outlive the scenario.
    setTimeout(() => process.exit(), 1000).unref();
  });
}
