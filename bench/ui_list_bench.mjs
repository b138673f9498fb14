// The interface in a real browser on a 50,000-message folder: folder opening, scrolling, message
// opening and the page's heap. Builds nothing; seeds a temporary data directory with the seeder,
// starts `kestro serve` (offline), drives headless Chromium through playwright-core.
//
//   cmake --build build-rel --target kestro ui_seed_bench && \
//     node bench/ui_list_bench.mjs build-rel/kestro build-rel/bench/ui_seed_bench
//
// Needs tests/e2e/node_modules (`cd tests/e2e && npm ci`) and /usr/bin/chromium.
// Environment: KESTRO_UI_REPS (browser sessions, default 3), KESTRO_UI_SWITCHES (folder switches
// of each kind per session, default 5), KESTRO_UI_OPENS (messages opened per session, default 20),
// KESTRO_UI_MESSAGES (folder size, default 50000), KESTRO_UI_KEEP=1 (keep the temporary folder),
// KESTRO_UI_SHOTS=DIR (screenshots after each phase), KESTRO_UI_PHASES (some of
// "folders,scroll,open", the default), KESTRO_UI_CHROMIUM_ARGS (more browser switches, space
// separated), KESTRO_CORPUS (passed on to the seeder).
//
// How the figures are taken, all inside the page with performance.now():
//   - start: the click event's timeStamp (Playwright's real mouse input through CDP);
//   - "dom": the first DOM mutation after which the awaited state holds (MutationObserver);
//   - "frame": the end of the frame after that (requestAnimationFrame, then a task), i.e. painted;
//   - the message frame's load: a capturing 'load' listener on window, iframe[title="message"];
//   - long tasks: a 'longtask' PerformanceObserver installed before the page loads (wall time);
//     then a third pass under Chromium's tracer gives each main-thread task's own CPU time too,
//     which a busy shared machine does not inflate;
//   - heap: CDP HeapProfiler.collectGarbage twice, then Runtime.getHeapUsage and
//     performance.memory.usedJSHeapSize (precise with --enable-precise-memory-info).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [binArg, seederArg] = process.argv.slice(2);
if (!binArg || !seederArg) {
  console.error('usage: node bench/ui_list_bench.mjs KESTRO_BINARY SEEDER_BINARY');
  process.exit(2);
}
const bin = resolve(binArg);
const seeder = resolve(seederArg);
const envInt = (name, dflt) => {
  const v = Number.parseInt(process.env[name] ?? '', 10);
  return Number.isFinite(v) && v > 0 ? v : dflt;
};
const REPS = envInt('KESTRO_UI_REPS', 3);
const SWITCHES = envInt('KESTRO_UI_SWITCHES', 5);
const OPENS = envInt('KESTRO_UI_OPENS', 20);
const MESSAGES = envInt('KESTRO_UI_MESSAGES', 50000);
const SHOTS = process.env.KESTRO_UI_SHOTS || '';
const PHASES = new Set((process.env.KESTRO_UI_PHASES || 'folders,scroll,open').split(','));
const EXTRA_ARGS = (process.env.KESTRO_UI_CHROMIUM_ARGS || '').split(' ').filter(Boolean);
const ACCOUNT = 'bench';
const BIG = 'INBOX';
const SMALL = 'Small';
const SMALL_COUNT = 1000; // fixed by the seeder

let chromium;
try {
  ({ chromium } = await import(new URL('../tests/e2e/node_modules/playwright-core/index.mjs', import.meta.url)));
} catch {
  console.error('playwright-core is not installed: run `npm ci` in tests/e2e');
  process.exit(1);
}

// ---- small helpers ----

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Every wait has a deadline.
function deadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '–');
const mb = (x) => (Number.isFinite(x) ? (x / 1048576).toFixed(2) : '–');

function table(title, header, rows) {
  const cells = [header, ...rows].map((r) => r.map(String));
  const widths = header.map((_, i) => Math.max(...cells.map((r) => r[i].length)));
  const line = (r) => r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(line(cells[0]));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of cells.slice(1)) console.log(line(r));
}
const stats = (name, xs, unit = 'ms') =>
  [name, xs.length, f1(quantile(xs, 0.5)), f1(quantile(xs, 0.9)), f1(Math.min(...xs)), f1(Math.max(...xs)), unit];

// ---- the page side, installed before any page script runs ----

function pageProbe() {
  const kb = (window.__kb = { long: [], clicks: [], loads: [], w: null, boot: {} });
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) kb.long.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    kb.longtaskObserver = true;
  } catch {
    kb.longtaskObserver = false;
  }
  addEventListener('click', (e) => kb.clicks.push(e.timeStamp), true);
  const norm = (s) => (s ?? '').replace(/\s+/g, ' ').trim();
  kb.norm = norm;
  // Load events do not bubble, and never reach the window from an element, but do pass the
  // document's capturing listeners on the way to the frame element.
  document.addEventListener('load', (e) => {
    const t = e.target;
    if (t instanceof HTMLIFrameElement && t.title === 'message')
      kb.loads.push({ t: performance.now(), subject: norm(document.querySelector('.reader-subject')?.textContent) });
  }, true);

  const topRow = (uid) => () =>
    !!document.querySelector(`.msglist-scroll .msg-row[data-offset="0"][data-uid="${uid}"]:not(.placeholder)`);
  const conds = {
    topRow,
    subject: (want) => () => norm(document.querySelector('.reader .reader-subject')?.textContent) === want,
  };
  kb.cond = (kind, arg) => conds[kind](arg)();
  // Records when the condition first holds and the end of the frame that shows it. False when it
  // holds already (nothing to measure).
  kb.arm = (kind, arg) => {
    const cond = conds[kind](arg);
    if (cond()) return false;
    const w = (kb.w = { kind, arg, armed: performance.now(), dom: null, frame: null, done: false });
    const hit = () => {
      if (w.dom !== null || !cond()) return;
      w.dom = performance.now();
      mo.disconnect();
      requestAnimationFrame(() => setTimeout(() => { w.frame = performance.now(); w.done = true; }, 0));
    };
    const mo = new MutationObserver(hit);
    mo.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    return true;
  };

  // From navigation to the first rows of the list, and to the ready mark.
  const bootMo = new MutationObserver(() => {
    if (kb.boot.ready == null && document.body?.dataset.ready === '1') kb.boot.ready = performance.now();
    if (kb.boot.rows == null && document.querySelector('.msglist-scroll .msg-row[data-offset="0"]:not(.placeholder)')) {
      kb.boot.rows = performance.now();
      kb.boot.rowUid = document.querySelector('.msglist-scroll .msg-row[data-offset="0"]')?.dataset.uid;
    }
    if (kb.boot.ready != null && kb.boot.rows != null) bootMo.disconnect();
  });
  bootMo.observe(document, { subtree: true, childList: true, attributes: true });

  // Scrolls the list by `screens` viewports per animation frame from `from` to `to` (fractions of
  // the whole height). Counts frames, frames that showed a placeholder, and the longest frame gap.
  kb.scroll = (screens, from, to, limitMs) => new Promise((resolveScroll) => {
    const s = document.querySelector('.msglist-scroll');
    const max = () => s.scrollHeight - s.clientHeight;
    s.scrollTop = Math.round(max() * from);
    performance.mark('kb-scroll-start');
    const t0 = performance.now();
    let frames = 0, phFrames = 0, last = t0, maxGap = 0, gapsOver50 = 0;
    const placeholderOnScreen = () => {
      const box = s.getBoundingClientRect();
      for (const p of s.querySelectorAll('.msg-row.placeholder')) {
        const r = p.getBoundingClientRect();
        if (r.bottom > box.top && r.top < box.bottom) return true;
      }
      return false;
    };
    const tick = (now) => {
      frames++;
      const gap = now - last;
      last = now;
      if (frames > 1) {
        maxGap = Math.max(maxGap, gap);
        if (gap > 50) gapsOver50++;
      }
      if (placeholderOnScreen()) phFrames++;
      const end = Math.round(max() * to);
      if (s.scrollTop >= end - 1 || now - t0 > limitMs) {
        performance.mark('kb-scroll-end');
        resolveScroll({ t0, t1: performance.now(), frames, phFrames, maxGap, gapsOver50, top: s.scrollTop,
          height: s.scrollHeight, timedOut: now - t0 > limitMs });
        return;
      }
      s.scrollTop = Math.min(end, s.scrollTop + screens * s.clientHeight);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // Resolves with the time it took until no placeholder is on screen (null after limitMs).
  kb.settle = (limitMs) => new Promise((resolveSettle) => {
    const s = document.querySelector('.msglist-scroll');
    const t0 = performance.now();
    const check = () => {
      const box = s.getBoundingClientRect();
      const rows = [...s.querySelectorAll('.msg-row')].filter((p) => {
        const r = p.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      });
      const ph = rows.some((r) => r.classList.contains('placeholder'));
      if (rows.length > 0 && !ph) return resolveSettle(performance.now() - t0);
      if (performance.now() - t0 > limitMs) return resolveSettle(null);
      requestAnimationFrame(check);
    };
    check();
  });
}

// ---- the trace of one scroll pass ----

// Top-level tasks of the page's main thread between the scroll marks: wall time (dur) and the
// thread's own CPU time (tdur). On a shared machine a task's wall time includes the time the
// thread waited for a CPU; its CPU time does not.
function traceTasks(buf) {
  const events = JSON.parse(buf.toString()).traceEvents ?? [];
  const start = events.find((e) => e.name === 'kb-scroll-start');
  const end = events.filter((e) => e.name === 'kb-scroll-end').at(-1);
  if (!start || !end) return null;
  const same = (e) => e.pid === start.pid && e.tid === start.tid;
  const inside = (e) => e.ts >= start.ts && e.ts <= end.ts;
  const tasks = events.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && same(e) && inside(e))
    .map((e) => ({ ts: e.ts, wall: e.dur / 1000, cpu: (e.tdur ?? e.dur) / 1000 }));
  const work = events.filter((e) => e.ph === 'X' && same(e) && inside(e) && e.cat.includes('devtools.timeline'));
  // What the longest tasks spent their time on (summed nested events, so parts overlap).
  const what = (t) => {
    const by = {};
    for (const e of work)
      if (e.ts >= t.ts && e.ts < t.ts + t.wall * 1000) by[e.name] = (by[e.name] ?? 0) + e.dur / 1000;
    return Object.entries(by).sort((a, b) => b[1] - a[1]).slice(0, 3).map(([n, d]) => `${n} ${d.toFixed(0)}`).join(', ');
  };
  const byWall = [...tasks].sort((a, b) => b.wall - a.wall);
  const byCpu = [...tasks].sort((a, b) => b.cpu - a.cpu);
  return {
    tasks: tasks.length,
    wallOver50: tasks.filter((t) => t.wall > 50).length,
    cpuOver50: tasks.filter((t) => t.cpu > 50).length,
    longestWall: byWall[0] ?? { wall: 0, cpu: 0 },
    longestCpu: byCpu[0] ?? { wall: 0, cpu: 0 },
    topCpu: byCpu.slice(0, 3).map((t) => `${t.cpu.toFixed(0)} ms CPU / ${t.wall.toFixed(0)} ms wall: ${what(t)}`),
    busy: tasks.reduce((a, t) => a + t.cpu, 0),
  };
}

// ---- seeding and the server ----

const work = mkdtempSync(join(tmpdir(), 'kestro-ui-bench-'));
const config = join(work, 'config');
let server;
let browser;

async function startServer() {
  const env = { ...process.env, XDG_CONFIG_HOME: config };
  server = spawn(bin, ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await deadline(new Promise((res, rej) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(out);
      if (m) res(m[1]);
    });
    server.on('exit', (code) => rej(new Error(`kestro serve exited with ${code}: ${out}`)));
  }), 30000, 'kestro serve printing its address');
  return { url, origin: new URL(url).origin, token: new URL(url).searchParams.get('token') };
}

async function api(srv, method, args) {
  const res = await deadline(fetch(`${srv.origin}/api/call/${method}`, {
    method: 'POST',
    headers: { 'X-Kestro-Token': srv.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  }), 30000, method);
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${method} answered ${res.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

async function stopServer() {
  if (!server || server.exitCode !== null) return;
  server.kill('SIGTERM');
  try {
    await deadline(new Promise((r) => server.on('exit', r)), 10000, 'kestro serve exiting');
  } catch {
    server.kill('SIGKILL');
  }
}

// ---- one browser session ----

async function session(srv, rep, expected, results) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(pageProbe);
  const cdp = await context.newCDPSession(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const shot = async (name) => {
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `rep${rep}-${name}.png`) }).catch(() => {});
  };
  const waitDone = (what, ms = 10000) =>
    page.waitForFunction(() => window.__kb.w?.done === true, null, { timeout: ms, polling: 20 })
      .catch((e) => { throw new Error(`${what}: ${e.message}`); });
  const folderSel = (f) => `.folder[data-account="${ACCOUNT}"][data-folder="${f}"]`;
  // Clicks a folder and measures until its newest row is at the top of the list.
  const openFolder = async (folder, topUid) => {
    const armed = await page.evaluate(([u]) => window.__kb.arm('topRow', u), [topUid]);
    if (!armed) throw new Error(`${folder} already shown before the click`);
    await page.click(folderSel(folder), { timeout: 10000 });
    await waitDone(`rows of ${folder}`);
    return page.evaluate(() => {
      const kb = window.__kb;
      const click = kb.clicks.filter((t) => t >= kb.w.armed).at(0);
      return { dom: kb.w.dom - click, frame: kb.w.frame - click };
    });
  };

  try {
    await page.goto(srv.url, { timeout: 30000 });
    await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
    await page.waitForSelector(folderSel(BIG), { timeout: 30000 });
    await page.waitForFunction(() => window.__kb.boot.rows != null, null, { timeout: 30000, polling: 50 });
    const boot = await page.evaluate(() => window.__kb.boot);
    results.boot.push({ rep, ready: boot.ready, rows: boot.rows, uid: boot.rowUid });
    if (rep === 1 && !(await page.evaluate(() => window.__kb.longtaskObserver)))
      console.warn('warning: this Chromium has no longtask observer; long tasks are not counted');
    await shot('boot');

    if (PHASES.has('folders')) {
      // (1) Folder opening: Small, then the big folder without its cached rows, then again with them.
      await page.click(folderSel(SMALL));
      await page.waitForSelector(`.msglist-scroll .msg-row[data-offset="0"][data-uid="${SMALL_COUNT}"]:not(.placeholder)`,
        { timeout: 10000 });
      for (let i = 0; i < SWITCHES; i++) {
        for (const cached of [false, true]) {
          if (!(await page.evaluate(([u]) => window.__kb.cond('topRow', u), [SMALL_COUNT]))) {
            await openFolder(SMALL, SMALL_COUNT);
          }
          // Let the small folder's own loads finish so they don't overlap the measured switch.
          await sleep(300);
          if (!cached) {
            const removed = await page.evaluate((f) => {
              const keys = [];
              for (let k = 0; k < localStorage.length; k++) {
                const key = localStorage.key(k);
                if (key && key.includes(f)) keys.push(key);
              }
              for (const key of keys) localStorage.removeItem(key);
              return keys.length;
            }, `.${ACCOUNT}.${BIG}`);
            if (removed === 0 && i === 0 && rep === 1)
              console.warn('warning: no cached rows found to drop; "uncached" may not be cold');
          }
          const t = await openFolder(BIG, MESSAGES);
          (cached ? results.openCached : results.openCold).push(t);
          await sleep(300);
        }
      }
      await shot('folder');
    }

    if (PHASES.has('scroll')) {
      // (2) and (4) Scrolling the whole folder: heap before, long tasks during, heap after.
      await page.waitForSelector('.msglist-scroll .msg-row:not(.placeholder)', { timeout: 10000 });
      await page.evaluate(() => { document.querySelector('.msglist-scroll').scrollTop = 0; });
      await deadline(page.evaluate(() => window.__kb.settle(15000)), 20000, 'list settling at the top');
      await sleep(500);
      const heap = async () => {
        await cdp.send('HeapProfiler.collectGarbage');
        await cdp.send('HeapProfiler.collectGarbage');
        const u = await cdp.send('Runtime.getHeapUsage');
        const pm = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? NaN);
        const dom = await page.evaluate(() => document.getElementsByTagName('*').length);
        return { used: u.usedSize, total: u.totalSize, pm, dom };
      };
      const h0 = await heap();
      const sc = await deadline(page.evaluate(() => window.__kb.scroll(3, 0, 1, 300000)), 320000, 'scrolling the folder');
      const settleBottom = await deadline(page.evaluate(() => window.__kb.settle(15000)), 20000, 'list settling at the bottom');
      await sleep(1000); // the observer reports long tasks asynchronously
      const lt = await page.evaluate(([t0, t1]) => window.__kb.long.filter((e) => e.start >= t0 && e.start <= t1),
        [sc.t0, sc.t1 + 16000]);
      const lastRow = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('.msglist-scroll .msg-row:not(.placeholder)')];
        return Math.max(...rows.map((r) => Number(r.dataset.offset)));
      });
      await shot('bottom');
      const h1 = await heap();
      results.scroll.push({ rep, ...sc, settleBottom, lastRow, long: lt });

      // A second pass in quarters, with the heap read after each, to see growth against rows passed.
      await page.evaluate(() => { document.querySelector('.msglist-scroll').scrollTop = 0; });
      await deadline(page.evaluate(() => window.__kb.settle(15000)), 20000, 'list settling at the top');
      const series = [{ at: 0, ...(await heap()) }];
      for (const q of [0.25, 0.5, 0.75, 1]) {
        await deadline(page.evaluate(([from, to]) => window.__kb.scroll(3, from, to, 300000), [q - 0.25, q]), 320000,
          'scrolling a quarter');
        await deadline(page.evaluate(() => window.__kb.settle(15000)), 20000, 'list settling');
        series.push({ at: q, ...(await heap()) });
      }
      results.heap.push({ rep, before: h0, after: h1, series });

      // A third pass under the tracer, for the tasks' own CPU time (see traceTasks).
      await page.evaluate(() => { document.querySelector('.msglist-scroll').scrollTop = 0; });
      await deadline(page.evaluate(() => window.__kb.settle(15000)), 20000, 'list settling at the top');
      await sleep(500);
      // Only default-on categories: the detailed timeline ones slow the page down a lot.
      await browser.startTracing(page, { categories: ['toplevel', 'devtools.timeline', 'blink.user_timing'] });
      let traced;
      try {
        traced = await deadline(page.evaluate(() => window.__kb.scroll(3, 0, 1, 300000)), 320000, 'traced scroll');
      } finally {
        const buf = await browser.stopTracing();
        results.trace.push({ rep, frames: traced?.frames, secs: traced ? (traced.t1 - traced.t0) / 1000 : NaN,
          ...traceTasks(buf) });
      }
    }

    if (PHASES.has('open')) {
      // (3) Opening real messages (the newest rows have files): click the row, wait for its subject
      // in the reader and the message frame's load.
      const rowHeight = await page.evaluate((n) => document.querySelector('.msglist-scroll').scrollHeight / n, MESSAGES);
      const picks = [];
      const step = Math.max(1, Math.floor(expected.length / OPENS));
      for (let i = (rep - 1) % step; i < expected.length && picks.length < OPENS; i += step) picks.push(expected[i]);
      let prevSubject = await page.evaluate(() => window.__kb.norm(document.querySelector('.reader-subject')?.textContent));
      for (const m of picks) {
        if (m.subject === prevSubject) continue;
        await page.evaluate(([top]) => { document.querySelector('.msglist-scroll').scrollTop = top; },
          [Math.max(0, (m.offset - 3) * rowHeight)]);
        const rowSel = `.msglist-scroll .msg-row[data-uid="${m.uid}"]:not(.placeholder)`;
        await page.waitForSelector(rowSel, { timeout: 10000 });
        await sleep(150);
        const armed = await page.evaluate(([s]) => window.__kb.arm('subject', s), [m.subject]);
        if (!armed) continue;
        await page.evaluate(() => { window.__kb.loads.length = 0; });
        // Left part of the row: the sender's name, away from the row's action buttons.
        await page.click(rowSel, { position: { x: 90, y: 18 }, timeout: 10000 });
        try {
          await waitDone(`reader showing "${m.subject}"`);
        } catch (e) {
          const shown = await page.evaluate(() => document.querySelector('.reader-subject')?.textContent ?? '(no .reader-subject)');
          throw new Error(`${e.message}; shown: ${shown}`);
        }
        // The frame's load may follow the subject; give it its own deadline.
        await page.waitForFunction((s) => window.__kb.loads.some((l) => l.subject === s), m.subject,
          { timeout: 5000, polling: 20 }).catch(() => {});
        const t = await page.evaluate((s) => {
          const kb = window.__kb;
          const click = kb.clicks.filter((c) => c >= kb.w.armed).at(0);
          const load = kb.loads.find((l) => l.subject === s && l.t >= click);
          return { subject: kb.w.dom - click, frame: kb.w.frame - click, load: load ? load.t - click : null };
        }, m.subject);
        results.openMsg.push({ rep, uid: m.uid, size: m.size, ...t });
        prevSubject = m.subject;
      }
      await shot('reader');
    }
    if (errors.length) console.warn(`page errors in session ${rep}:\n  ${errors.slice(0, 5).join('\n  ')}`);
  } finally {
    await context.close();
  }
}

// ---- main ----

let failed = false;
try {
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  const seedOut = execFileSync(seeder, [config, String(MESSAGES)], { encoding: 'utf8', timeout: 600000,
    env: process.env, stdio: ['ignore', 'pipe', 'inherit'] });
  const seed = JSON.parse(seedOut.trim().split('\n').at(-1));
  console.log(`seeded ${seed.inbox} + ${seed.small} rows, ${seed.withFiles} with files, in ${seed.seconds.toFixed(1)} s`);

  const srv = await startServer();
  await api(srv, 'SetOffline', [true]);
  const page0 = await api(srv, 'ListMessagesRange', [ACCOUNT, BIG, 0, Math.max(1, seed.withFiles)]);
  const withFile = new Set(seed.fileUIDs);
  const expected = (page0.items ?? [])
    .map((m, offset) => ({ uid: m.uid, offset, size: m.size, subject: m.subject.replace(/\s+/g, ' ').trim() }))
    .filter((m) => withFile.has(m.uid) && m.subject);
  if (PHASES.has('open') && expected.length === 0)
    console.warn('warning: no rows have message files (no corpus?); nothing will be opened');
  if (page0.total !== MESSAGES) throw new Error(`the folder holds ${page0.total} rows, not ${MESSAGES}`);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--enable-precise-memory-info', ...EXTRA_ARGS],
  });
  const results = { boot: [], openCold: [], openCached: [], scroll: [], heap: [], openMsg: [], trace: [] };
  for (let rep = 1; rep <= REPS; rep++) {
    process.stdout.write(`session ${rep}/${REPS}… `);
    const t0 = Date.now();
    await deadline(session(srv, rep, expected, results), 900000, `session ${rep}`);
    console.log(`${((Date.now() - t0) / 1000).toFixed(0)} s`);
  }

  // ---- report ----
  let commit = '?';
  try { commit = execFileSync('git', ['rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim(); } catch {}
  console.log(`\nKestro ${commit}, ${browser.version()} headless, 1400×900, ${cpus().length} CPUs, ` +
    `load ${loadavg().map((x) => x.toFixed(2)).join(' ')}, ${MESSAGES} rows, ${REPS} sessions`);

  const H = ['figure', 'n', 'p50', 'p90', 'min', 'max', 'unit'];
  table('(1) folder opening, click → newest row on screen (goal ≤ 300 ms; cached: at once)', H, [
    stats('boot → first rows (fresh page)', results.boot.map((b) => b.rows)),
    stats('  of which boot → data-ready', results.boot.map((b) => b.ready)),
    stats('uncached, rows in DOM', results.openCold.map((t) => t.dom)),
    stats('uncached, frame painted', results.openCold.map((t) => t.frame)),
    stats('cached, rows in DOM', results.openCached.map((t) => t.dom)),
    stats('cached, frame painted', results.openCached.map((t) => t.frame)),
  ]);

  table('(2) scrolling top → bottom, 3 screens per frame (goal: no long task over 50 ms)',
    ['session', 'frames', 's', 'long tasks', '>50 ms', 'longest ms', 'frame gap max', 'gaps >50', 'ph. frames',
      'settle ms', 'last row'],
    results.scroll.map((s) => [s.rep, s.frames, ((s.t1 - s.t0) / 1000).toFixed(1), s.long.length,
      s.long.filter((l) => l.duration > 50).length, f1(Math.max(0, ...s.long.map((l) => l.duration))), f1(s.maxGap),
      s.gapsOver50, s.phFrames, f1(s.settleBottom), `${s.lastRow}${s.timedOut ? ' (timed out)' : ''}`]));

  table('    the same under the tracer: the page\'s main-thread tasks, wall and own CPU time',
    ['session', 'frames', 's', 'tasks', 'wall >50', 'CPU >50', 'longest wall (its CPU)', 'longest CPU (its wall)',
      'CPU busy %'],
    results.trace.map((t) => [t.rep, t.frames, f1(t.secs), t.tasks, t.wallOver50, t.cpuOver50,
      `${f1(t.longestWall.wall)} (${f1(t.longestWall.cpu)})`, `${f1(t.longestCpu.cpu)} (${f1(t.longestCpu.wall)})`,
      f1((100 * t.busy) / 1000 / t.secs)]));
  for (const t of results.trace) console.log(`  session ${t.rep}, longest by CPU: ${t.topCpu.join(' | ')}`);

  const opened = results.openMsg;
  table('(3) opening a real message, click → … (goal ≤ 100 ms p50)', H, [
    stats('reader subject shown', opened.map((o) => o.subject)),
    stats('frame painted after it', opened.map((o) => o.frame)),
    stats('message iframe load', opened.filter((o) => o.load !== null).map((o) => o.load)),
  ]);
  const noLoad = opened.filter((o) => o.load === null).length;
  if (noLoad) console.log(`  (${noLoad} of ${opened.length} openings saw no load event of the message frame)`);

  table('(4) JS heap after GC (Runtime.getHeapUsage usedSize, MB; DOM elements)',
    ['session', 'before', 'after 1 pass', 'quarters 0/¼/½/¾/1', 'perf.memory before→after', 'DOM before→after'],
    results.heap.map((h) => [h.rep, mb(h.before.used), mb(h.after.used), h.series.map((s) => mb(s.used)).join(' / '),
      `${mb(h.before.pm)} → ${mb(h.after.pm)}`, `${h.before.dom} → ${h.after.dom}`]));
} catch (e) {
  failed = true;
  console.error('\nFAIL:', e.stack || e.message);
  try { console.error(readFileSync(join(config, 'Kestro', 'boot.log'), 'utf8').slice(-3000)); } catch {}
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer();
  if (process.env.KESTRO_UI_KEEP === '1') console.log(`kept ${work}`);
  else rmSync(work, { recursive: true, force: true });
  process.exitCode = failed ? 1 : 0;
}
