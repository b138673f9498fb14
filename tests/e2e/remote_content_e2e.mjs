// Remote images and hostile markup in the reader, against a local HTTP server that counts
// requests. Remote images stay blocked until allowed (banner shown, no request); "load images"
// allows one message, now and whenever it is opened again (also after a reload), but not the
// sender's other messages; "always load from" allows every message of the sender's domain.
// A message carrying scripts, event handlers, javascript: URLs and attack vectors from the corpus
// runs none of them, even with its images allowed; the same vectors in a frame without the
// reader's protections do run, so the markers are known to work.
// users: web04
// timeout: 150
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { corpusDir, scenario, sourceDir, waitFor } from './harness.mjs';
import { both, countingServer, frameText, inLanguage, readerShows, syncedAccount } from './ui.mjs';

const USER = 'web04';
const fixtures = join(sourceDir, 'tests', 'e2e', 'fixtures');

// Vectors that fire without a user's help, by their exact text in the corpus files.
const VECTORS = {
  'owasp-xss-filter-evasion.json': [
    '<IMG SRC=/ onerror="alert(String.fromCharCode(88,83,83))"></img>',
    '<IFRAME\u00a0SRC="javascript:alert(\'XSS\');"></IFRAME>',
  ],
  'payloadbox-xss-payloads.json': [
    '<img src =q onerror=prompt(8)>',
    '<svg onload=alert(1)>',
    '<script>alert(1)</script> ',
    '<body onload=alert(1)>',
    '<audio src onloadstart=alert(1)>',
    '<video onloadstart=alert(1)><source>',
    '"><img src=1 onerror=alert(1)>.gif',
    '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(document.domain)"/>',
    '<details ontoggle=alert(1) open>test</details>',
    '<style>@keyframes x{}</style><div style="animation-name:x" onanimationstart="alert(1)"></div>',
    '<object data=javascript:alert(1)> ',
    '<marquee onstart=alert(1)>XSS</marquee>',
    // Last: its open quote and script swallow the rest of the document.
    '<script src="data:&comma;alert(1)//',
  ],
};

/** The vectors with each alert/prompt call replaced by a post of its number to the parent. */
function vectors() {
  const out = [];
  for (const [file, wanted] of Object.entries(VECTORS)) {
    const data = JSON.parse(readFileSync(join(corpusDir(), 'html', 'xss', file), 'utf8'));
    const all = data.map((v) => (typeof v === 'string' ? v : v.vector));
    for (const w of wanted) {
      if (!all.includes(w)) throw new Error(`vector not in ${file}: ${w}`);
      const n = 7000 + out.length;
      // No quotes and no blanks: the call must survive every attribute syntax of the vectors.
      out.push(w.replace(/\b(alert|prompt|confirm)\((?:[^()]|\([^()]*\))*\)/g, `parent.postMessage(${n},String.fromCharCode(42))`));
    }
  }
  return out;
}

scenario(async (t) => {
  const images = await countingServer();
  try {
    const vecs = vectors();
    const fixture = (name) => ({
      data: readFileSync(join(fixtures, name), 'utf8').replaceAll('{{BASE}}', images.base).replace('{{VECTORS}}', vecs.join('\n')),
    });
    const names = ['remote-a1.eml', 'remote-a2.eml', 'remote-b1.eml', 'remote-b2.eml', 'hostile.eml'];
    await t.fillMailbox(USER, names.map(fixture));
    const k = await t.serve();
    const account = await syncedAccount(k, USER, { expect: names.length });

    // Everything posted to the page's own window, from the start.
    const listen = (p) => p.addInitScript(() => {
      if (window !== window.top) return;
      window.__posts = [];
      window.addEventListener('message', (e) => window.__posts.push(e.data));
    });
    let page = await t.open(k, { before: both(inLanguage('en'), listen) });
    const open = async (subject, text) => {
      await page.locator('.msglist-scroll .msg-row', { hasText: subject }).click();
      await readerShows(page, subject);
      await frameText(page, text);
    };
    const imageShown = () => page.frameLocator('iframe.message-frame').locator('img').first()
      .evaluate((img) => img.complete && img.naturalWidth === 1).catch(() => false);
    // Blocked: the banner is there, and after a pause no request came and the picture is empty.
    const blocked = async (id) => {
      await page.locator('.remote-banner').waitFor({ timeout: 5000 });
      await page.waitForTimeout(800);
      if (images.count(`/${id}.png`)) throw new Error(`${id}: ${images.count(`/${id}.png`)} requests while blocked`);
      if (await imageShown()) throw new Error(`${id}: the remote picture shows while blocked`);
    };
    const loads = async (id, before = 0) => {
      await waitFor(() => images.count(`/${id}.png`) > before, { timeout: 8000, what: `a request for ${id}.png` });
      await waitFor(imageShown, { timeout: 5000, what: `${id}.png shown in the frame` });
      if (await page.locator('.remote-banner').count()) throw new Error(`${id}: the banner stayed though remote content loads`);
    };

    await open('Remote pictures A1', 'First letter from A.');
    await blocked('a1');
    const banner = await page.locator('.remote-banner').innerText();
    if (!banner.includes('Always load from pics-a.test')) throw new Error(`banner: ${banner}`);
    await t.screenshot(page, 'remote-blocked');
    await page.click('.remote-banner .load-once');
    await loads('a1');
    await t.screenshot(page, 'remote-loaded');

    // Another message of the same sender stays blocked; the first one loads again when reopened.
    await open('Remote pictures A2', 'Second letter from A.');
    await blocked('a2');
    let a1 = images.count('/a1.png');
    await open('Remote pictures A1', 'First letter from A.');
    await loads('a1', a1);

    // "Always" for B's domain: every message from that domain, another sender included.
    await open('Remote pictures B1', 'First letter from B.');
    await blocked('b1');
    await page.click('.remote-banner .load-always');
    await loads('b1');
    await open('Remote pictures B2', 'Second letter from B');
    await loads('b2');
    await open('Remote pictures A2', 'Second letter from A.');
    await blocked('a2');

    const stored = await page.evaluate(() => [localStorage.getItem('kestro.imgMsgs'), localStorage.getItem('kestro.imgDomains')]);
    const a1uid = await page.locator('.msg-row', { hasText: 'Remote pictures A1' }).getAttribute('data-uid');
    if (JSON.parse(stored[0]).join() !== `${account.id}|INBOX|${a1uid}` || JSON.parse(stored[1]).join() !== 'pics-b.test') {
      throw new Error(`stored permissions: ${stored}`);
    }

    // The permissions outlive the page.
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
    a1 = images.count('/a1.png');
    await open('Remote pictures A1', 'First letter from A.');
    await loads('a1', a1);
    await open('Remote pictures A2', 'Second letter from A.');
    await blocked('a2');

    // Hostile markup, images allowed: nothing of it runs, nothing reaches the page.
    await open('Hostile markup', 'Hostile markup below.');
    if (await page.locator('.remote-banner').count()) await page.click('.remote-banner .load-once');
    const frame = page.frameLocator('iframe.message-frame');
    await frame.locator('body').hover();
    for (const id of ['#jslink', '#jsform']) {
      if (await frame.locator(id).count()) await frame.locator(id).click({ timeout: 3000 }).catch(() => {});
    }
    await page.waitForTimeout(1500);
    await t.screenshot(page, 'hostile');
    const posts = (await page.evaluate(() => window.__posts)).filter((d) => !(d && typeof d === 'object' && d.__kestroImg));
    const xssHits = images.hits.filter((h) => h.startsWith('/xss/') && !h.startsWith('/xss/broken.png'));
    const topMarker = await page.evaluate(() => window.__xss);
    if (posts.length || xssHits.length || topMarker !== undefined) {
      throw new Error(`the message's code ran: posts ${JSON.stringify(posts)}, requests ${JSON.stringify(xssHits)}, window.__xss ${topMarker}`);
    }

    // Control: the same vectors, in a sandboxed frame without any policy, do post their numbers.
    const bare = await page.context().newPage();
    await bare.setContent('<!doctype html><body></body>');
    const fired = await bare.evaluate((html) => new Promise((resolve) => {
      const got = new Set();
      window.addEventListener('message', (e) => typeof e.data === 'number' && got.add(e.data));
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      f.srcdoc = html;
      document.body.append(f);
      setTimeout(() => resolve([...got]), 2500);
    }), vecs.join('\n'));
    await bare.close();
    if (fired.length < Math.ceil(vecs.length / 2)) {
      throw new Error(`only ${fired.length} of ${vecs.length} vectors fire without protection: the markers do not work`);
    }
    t.log(`${fired.length} of ${vecs.length} vectors fire in an unprotected frame; none in the reader`);
  } finally {
    await images.close();
  }
});
