// The page while the background download brings a whole mailbox in: `kestro serve` with the
// corpus account of whole_mailbox_bench (bg07, whose inbox that bench fills), headless Chromium
// on the inbox, side by side in one run:
//   during   from adding the account until every message is local: the page's long tasks (a
//            'longtask' PerformanceObserver installed before the page loads), list paging in the
//            page (the list scrolled to a random place, until no placeholder row is on screen,
//            every 700 ms), and the serve process's CPU use and peak resident memory;
//   after    the same paging and long tasks with nothing downloading, for as many pages.
//
//   scripts/testenv run sh -c 'build-rel/bench/whole_mailbox_bench && node bench/ui_background_bench.mjs build-rel/kestro'
//
// Needs tests/e2e/node_modules (`cd tests/e2e && npm ci`) and /usr/bin/chromium.
// KESTRO_UI_BG_LIMIT: seconds the download may take (default 1800).
import { readFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Serve, launchBrowser, openPage, waitFor } from '../tests/e2e/harness.mjs';

const [binArg] = process.argv.slice(2);
if (!binArg) {
  console.error('usage: node bench/ui_background_bench.mjs KESTRO_BINARY');
  process.exit(2);
}
const USER = 'bg07';
const LIMIT_S = Number.parseInt(process.env.KESTRO_UI_BG_LIMIT ?? '', 10) || 1800;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))] : NaN;
};
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '–');

// The page side, before any page script runs.
function probe() {
  const kb = (window.__kb = { long: [] });
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) kb.long.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    kb.observer = true;
  } catch {
    kb.observer = false;
  }
  // Scrolls the list to the fraction `at` of its height; resolves with the milliseconds until
  // rows without placeholders fill the screen (null after limitMs).
  kb.page = (at, limitMs) => new Promise((done) => {
    const s = document.querySelector('.msglist-scroll');
    if (!s) return done(null);
    const t0 = performance.now();
    s.scrollTop = Math.round((s.scrollHeight - s.clientHeight) * at);
    const check = () => {
      const box = s.getBoundingClientRect();
      const rows = [...s.querySelectorAll('.msg-row')].filter((r) => {
        const b = r.getBoundingClientRect();
        return b.bottom > box.top && b.top < box.bottom;
      });
      if (rows.length > 0 && !rows.some((r) => r.classList.contains('placeholder'))) return done(performance.now() - t0);
      if (performance.now() - t0 > limitMs) return done(null);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

// utime + stime (seconds) and the peak resident set (MB) of a process.
function procUse(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(f[11]) + Number(f[12])) / 100;
  const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { cpu, rssMB: hwm ? Number(hwm[1]) / 1024 : NaN };
}

let serve;
let browser;
let failed = false;
try {
  serve = await Serve.start({ bin: resolve(binArg), artefacts: join(tmpdir(), 'kestro-ui-bg-bench') });
  browser = await launchBrowser();
  const t0 = Date.now();
  const use0 = procUse(serve.proc.pid);
  const account = await serve.addAccount(USER);
  // The folder listing with its counts is saved by the account's first synchronisation.
  let total = 0;
  await waitFor(async () => {
    total = (await serve.call('ListFolders', account.id)).find((f) => f.name === 'INBOX')?.total ?? 0;
    return total > 0;
  }, { timeout: 60000, what: 'the inbox listed' }).catch(() => {});
  if (total < 1000) throw new Error(`${USER}'s inbox holds ${total} messages: run whole_mailbox_bench first (it delivers the corpus)`);
  const page = await openPage(browser, serve, { before: (p) => p.addInitScript(probe) });
  await page.waitForSelector('.msglist-scroll .msg-row:not(.placeholder)', { timeout: 30000 });
  if (!(await page.evaluate(() => window.__kb.observer))) console.warn('warning: no longtask observer in this Chromium');

  // Pages until stop() holds; the milliseconds of each.
  const pageUntil = async (stop, most = Infinity) => {
    const ms = [];
    let i = 0;
    while (!(await stop()) && ms.length < most) {
      const at = ((i++ * 0.618034) % 1);
      const t = await page.evaluate(([a]) => window.__kb.page(a, 10000), [at]);
      if (t !== null) ms.push(t);
      await sleep(700);
    }
    return ms;
  };
  const longSince = (from) => page.evaluate(([f]) => window.__kb.long.filter((l) => l.start >= f), [from]);

  const duringFrom = await page.evaluate(() => performance.now());
  let held = 0;
  const whole = async () => {
    held = await serve.call('FolderCount', account.id, 'INBOX');
    if ((Date.now() - t0) / 1000 > LIMIT_S) throw new Error(`not whole after ${LIMIT_S} s (${held} of ${total})`);
    return held >= total;
  };
  const during = await pageUntil(whole);
  const secs = (Date.now() - t0) / 1000;
  const use1 = procUse(serve.proc.pid);
  await sleep(1000); // the observer reports asynchronously
  const afterFrom = await page.evaluate(() => performance.now());
  const longDuring = (await longSince(duringFrom)).filter((l) => l.start < afterFrom);
  const after = await pageUntil(async () => false, Math.max(20, during.length));
  await sleep(1000);
  const longAfter = await longSince(afterFrom);
  const errors = page.kestroErrors;

  console.log(`\n${browser.version()} headless, ${cpus().length} CPUs, load ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  console.log(`background download of ${total} messages (${USER}'s inbox) under the page: ${secs.toFixed(1)} s, ` +
    `serve CPU ${(100 * (use1.cpu - use0.cpu) / secs).toFixed(1)} % of one core, peak RSS ${use1.rssMB.toFixed(0)} MB`);
  const row = (name, ms, long) => [name, ms.length, f1(quantile(ms, 0.5)), f1(quantile(ms, 0.9)), f1(Math.max(...ms)),
    long.length, long.filter((l) => l.duration > 50).length, f1(Math.max(0, ...long.map((l) => l.duration)))];
  const rows = [['phase', 'pages', 'p50 ms', 'p90 ms', 'max ms', 'long tasks', '>50 ms', 'longest ms'],
    row('during the download', during, longDuring), row('after it', after, longAfter)];
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  for (const r of rows) console.log(r.map((c, i) => (i ? String(c).padStart(widths[i]) : String(c).padEnd(widths[i]))).join('  '));
  if (errors.length) console.log(`page errors: ${errors.slice(0, 3).join(' | ')}`);
} catch (e) {
  failed = true;
  console.error('\nFAIL:', e.stack || e.message);
  if (serve) console.error(serve.stderrTail());
} finally {
  if (browser) await browser.close().catch(() => {});
  if (serve) await serve.stop();
  process.exitCode = failed ? 1 : 0;
}
