// The browser front in a real browser: `kestro serve` loads the embedded page in Chromium, the
// token leaves the address bar, the page starts up through the bridge, nothing is served without
// the token, a "sync:event" reaches the page over its WebSocket, and a bad call rejects with the
// core's text. The event is made with the debug-only DebugSyncEvent method
// (KESTRO_DEBUG_METHODS=1), which sends it through the Service's own callback.
// users:
// timeout: 120
import { scenario, waitFor } from './harness.mjs';

scenario(async (t) => {
  const k = await t.serve();
  const browser = await t.browser();

  // Every frame the page's WebSocket receives, from before the page loads.
  const frames = [];
  const page = await t.open(k, {
    ready: false,
    before: (p) => p.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload)))),
  });
  await page.waitForFunction(() => !location.search.includes('token'), null, { timeout: 10000 });
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000, state: 'attached' });

  // Without the token nothing is served, even to the same browser's fresh context.
  const other = await browser.newContext();
  const bare = await (await other.newPage()).goto(k.origin + '/');
  if (bare.status() !== 401) throw new Error(`page without token answered ${bare.status()}`);
  await other.close();

  const ev = { accountId: 'e2e', accountEmail: 'e2e@kestro.test', folder: 'INBOX', phase: 'done',
    detail: '3 new messages', isError: false, time: new Date().toISOString() };
  await k.call('DebugSyncEvent', ev);
  await waitFor(() => frames.some((f) => {
    try {
      const m = JSON.parse(f);
      return m.event === 'sync:event' && m.payload?.detail === '3 new messages';
    } catch {
      return false;
    }
  }), { timeout: 10000, what: 'the sync:event on the page\'s WebSocket' });

  // A call with a bad argument rejects with the core's text, over HTTP (the cookie carries the
  // token) and over the page's own kind of WebSocket.
  const want = 'GetMessage: argument 3: expected a UID (0..4294967295), got -1';
  const viaHttp = await page.evaluate(async () => {
    const r = await fetch('/api/call/GetMessage', { method: 'POST', body: JSON.stringify(['a', 'INBOX', -1]) });
    return `${r.status} ${await r.text()}`;
  });
  if (viaHttp !== `422 ${want}`) throw new Error(`unexpected HTTP rejection: ${viaHttp}`);
  const viaWs = await page.evaluate(() => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    const timer = setTimeout(() => reject(new Error('no answer on the WebSocket')), 10000);
    ws.onerror = () => reject(new Error('WebSocket failed'));
    ws.onopen = () => ws.send(JSON.stringify({ id: 7, method: 'GetMessage', args: ['a', 'INBOX', -1] }));
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id !== 7) return;
      clearTimeout(timer);
      ws.close();
      resolve(msg.error ?? `resolved: ${JSON.stringify(msg.result)}`);
    };
  }));
  if (viaWs !== want) throw new Error(`unexpected WebSocket rejection: ${viaWs}`);

  await t.screenshot(page, 'serve-shot');
  const boot = k.bootLog();
  for (const line of ['startup begin', 'initCh closed (ready)', 'FE: onMount start', 'FE: WaitReady resolved',
    'FE: IsOffline done', 'FE: loadAccounts done']) {
    if (!boot.includes(line)) throw new Error(`boot.log lacks "${line}":\n${boot}`);
  }
  if (boot.includes(k.token)) throw new Error('the token reached boot.log');
});
