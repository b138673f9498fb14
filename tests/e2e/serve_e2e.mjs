// The browser front in a real browser: `kestro serve` loads the embedded page in Chromium, the
// page passes WaitReady through the bridge, and a "sync:event" reaches it over the WebSocket.
//   node serve_e2e.mjs KESTRO_BINARY ARTEFACT_DIR
// The event is made with the debug-only DebugSyncEvent method (KESTRO_DEBUG_METHODS=1), which
// sends it through the Service's own callback.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [bin, outDir] = process.argv.slice(2);
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('playwright-core is not installed: run `npm ci` in tests/e2e');
  process.exit(process.env.KESTRO_REQUIRE_SERVERS === '1' ? 1 : 77);
}

const work = mkdtempSync(join(tmpdir(), 'kestro-e2e-'));
mkdirSync(outDir, { recursive: true });
const env = {
  ...process.env,
  XDG_CONFIG_HOME: join(work, 'config'),
  KESTRO_DEBUG_METHODS: '1',
  ASAN_OPTIONS: 'detect_leaks=0',
};
const server = spawn(bin, ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
let browser;
let page;
const fail = (msg) => { throw new Error(msg); };

try {
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no URL printed: ${out}`)), 20000);
    server.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    server.on('exit', (code) => reject(new Error(`kestro serve exited with ${code}`)));
  });
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('token');

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage();
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.goto(url);
  // The token leaves the address bar once the page has it.
  await page.waitForFunction(() => !location.search.includes('token'));
  await page.waitForSelector('body[data-ready="1"]', { timeout: 20000 });
  const accounts = await page.textContent('#accounts');
  if (!accounts.trim()) fail('no account list shown');

  // Without the token nothing is served, even to the same browser's fresh context.
  const other = await browser.newContext();
  const bare = await (await other.newPage()).goto(origin + '/');
  if (bare.status() !== 401) fail(`page without token answered ${bare.status()}`);

  const ev = { accountId: 'e2e', accountEmail: 'e2e@kestro.test', folder: 'INBOX', phase: 'done',
    detail: '3 new messages', isError: false, time: new Date().toISOString() };
  const res = await fetch(`${origin}/api/call/DebugSyncEvent`, {
    method: 'POST', headers: { 'X-Kestro-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify([ev]),
  });
  if (res.status !== 200) fail(`DebugSyncEvent answered ${res.status}: ${await res.text()}`);
  await page.waitForSelector('#events li:has-text("3 new messages")', { timeout: 10000 });

  // A call with a bad argument rejects with the core's text.
  const err = await page.evaluate(async () => {
    const { call } = await import('./bridge.js');
    try { await call('GetMessage', 'a', 'INBOX', -1); return 'resolved'; } catch (e) { return e.message; }
  });
  if (err !== 'GetMessage: argument 3: expected a UID (0..4294967295), got -1') fail(`unexpected rejection: ${err}`);

  await page.screenshot({ path: join(outDir, 'serve-shot.png') });
  const boot = readFileSync(join(work, 'config', 'Kestro', 'boot.log'), 'utf8');
  for (const want of ['startup begin', 'initCh closed (ready)', 'FE: boot screen (browser)', 'FE: ready'])
    if (!boot.includes(want)) fail(`boot.log lacks "${want}":\n${boot}`);
  if (boot.includes(token)) fail('the token reached boot.log');
  console.log('ok: page ready, sync:event shown, screenshot in', join(outDir, 'serve-shot.png'));
} catch (e) {
  console.error('FAIL:', e.message);
  if (page) {
    console.error('page text:', await page.textContent('body').catch(() => '?'));
    await page.screenshot({ path: join(outDir, 'serve-failure.png') }).catch(() => {});
  }
  try { console.error(readFileSync(join(work, 'config', 'Kestro', 'boot.log'), 'utf8')); } catch {}
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  server.kill('SIGTERM');
  const code = await new Promise((r) => server.exitCode !== null ? r(server.exitCode) : server.on('exit', r));
  if (code !== 0 && !process.exitCode) { console.error(`kestro serve exited with ${code}`); process.exitCode = 1; }
  rmSync(work, { recursive: true, force: true });
}
