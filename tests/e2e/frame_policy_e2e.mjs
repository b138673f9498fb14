// The message frame under the served page's policy, in Chromium: a sandboxed srcdoc frame laid
// out as the reader lays it out (its own meta policy with a nonce, frame-script.js verbatim in
// the one nonce script) runs that script; a <script> or an onerror attribute in the message does
// not, nor does a changed copy of the frame script even with the nonce (the page's policy admits
// it by hash only). Remote images load only when the frame's own policy allows them. The page
// itself may not eval.
// users:
// timeout: 120
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scenario, sourceDir, waitFor, withDeadline } from './harness.mjs';

const frameScript = readFileSync(join(sourceDir, 'frontend', 'src', 'lib', 'reader', 'frame-script.js'), 'utf8');
// 1x1 transparent PNG.
const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// As the reader's frameDocument builds it.
function framePolicy(allowRemote, nonce) {
  return "default-src 'none'; " + (allowRemote ? 'img-src data: cid: http: https:;' : 'img-src data: cid:;') +
    " style-src 'unsafe-inline'; " + (allowRemote ? 'font-src data: http: https:;' : 'font-src data:;') +
    ` script-src 'nonce-${nonce}';`;
}
function frameDocument(html, allowRemote, nonce, script, { ownPolicy = true } = {}) {
  return '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    (ownPolicy ? `<meta http-equiv="Content-Security-Policy" content="${framePolicy(allowRemote, nonce)}">` : '') +
    `<base target="_blank"><style>body{margin:0}</style></head><body>${html}<script nonce="${nonce}">${script}</script></body></html>`;
}

scenario(async (t) => {
  const hits = [];
  const images = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' });
    res.end(pixel);
  });
  await withDeadline(new Promise((r) => images.listen(0, '127.0.0.1', r)), 5000, 'image server');
  const imageBase = `http://127.0.0.1:${images.address().port}`;
  try {
    const k = await t.serve();
    const page = await t.open(k);

    await page.evaluate(() => {
      window.__frameMessages = [];
      window.addEventListener('message', (e) => window.__frameMessages.push(e.data));
    });
    // Puts one frame into the page, as the reader does, and waits for it to load.
    const addFrame = (id, doc) => page.evaluate(({ id, doc }) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.id = id;
      f.setAttribute('sandbox', 'allow-scripts');
      f.style.cssText = 'position:fixed;top:0;left:0;width:400px;height:300px;z-index:99999;background:#fff';
      f.addEventListener('load', () => resolve(), { once: true });
      f.srcdoc = doc;
      document.body.append(f);
    }), { id, doc });
    const messages = () => page.evaluate(() => window.__frameMessages);
    const removeFrame = (id) => page.evaluate((id) => document.getElementById(id).remove(), id);
    // The frame script answers a right click on an image with a message to the page.
    const rightClickAnswered = async (id) => {
      const before = (await messages()).filter((m) => m?.__kestroImg).length;
      await page.frameLocator(`#${id}`).locator('#pic').click({ button: 'right', timeout: 5000 });
      await page.waitForTimeout(300);
      return (await messages()).filter((m) => m?.__kestroImg).length > before;
    };

    const hostile = '<p>Hello</p>' +
      `<img id="pic" width="40" height="40" src="data:image/png;base64,${pixel.toString('base64')}">` +
      '<script>parent.postMessage("inline script ran", "*")</script>' +
      '<img src="x:broken" onerror="parent.postMessage(\'onerror ran\', \'*\')">' +
      '<a id="js" href="javascript:parent.postMessage(\'javascript: URL ran\', \'*\')">link</a>' +
      `<img id="remote" src="${imageBase}/remote.png?FRAME">`;

    // 1. The reader's layout, remote content not allowed.
    await addFrame('f1', frameDocument(hostile.replace('FRAME', 'f1'), false, 'n0nceA1', frameScript));
    if (!await rightClickAnswered('f1')) throw new Error('the frame script did not run in the message frame');
    const got = await page.frameLocator('#f1').locator('#remote').evaluate((img) => img.naturalWidth);
    if (got !== 0 || hits.some((h) => h.includes('f1'))) throw new Error('a remote image loaded though the frame forbids it');
    await t.screenshot(page, 'frame-blocked');
    await removeFrame('f1');

    // 2. Remote content allowed by the frame: the page's policy lets the image through.
    await addFrame('f2', frameDocument(hostile.replace('FRAME', 'f2'), true, 'n0nceB2', frameScript));
    await waitFor(() => hits.some((h) => h.includes('f2')), { timeout: 5000, what: 'the allowed remote image request' });
    await waitFor(() => page.frameLocator('#f2').locator('#remote').evaluate((img) => img.complete && img.naturalWidth === 1),
      { timeout: 5000, what: 'the allowed remote image shown' });
    if (!await rightClickAnswered('f2')) throw new Error('the frame script did not run with remote content allowed');
    await t.screenshot(page, 'frame-allowed');
    await removeFrame('f2');

    // 3. Without a policy of its own the frame still inherits the page's: the frame script
    // (admitted by hash) runs, the message's inline script and handler do not.
    await addFrame('f3', frameDocument(hostile.replace('FRAME', 'f3'), false, 'n0nceC3', frameScript, { ownPolicy: false }));
    if (!await rightClickAnswered('f3')) throw new Error('the frame script did not run under the page policy alone');
    await removeFrame('f3');

    // 4. One changed byte: the nonce no longer suffices, the page's policy wants the exact hash.
    await addFrame('f4', frameDocument(hostile.replace('FRAME', 'f4'), false, 'n0nceD4', `${frameScript} `));
    if (await rightClickAnswered('f4')) throw new Error('a changed frame script ran');
    await removeFrame('f4');

    // Clicking the javascript: link must not run it either.
    await addFrame('f5', frameDocument(hostile.replace('FRAME', 'f5'), false, 'n0nceE5', frameScript));
    await page.frameLocator('#f5').locator('#js').click({ timeout: 5000 });
    await page.waitForTimeout(500);
    await removeFrame('f5');

    const bad = (await messages()).filter((m) => typeof m === 'string');
    if (bad.length) throw new Error(`the message's own code ran: ${bad.join('; ')}`);

    // The page: no inline script, no eval.
    // (A string timer: evaluate() itself runs outside the page's policy.)
    const evalRan = await page.evaluate(() => new Promise((resolve) => {
      window.__evalRan = false;
      setTimeout('window.__evalRan = true', 0);
      setTimeout(() => resolve(window.__evalRan), 300);
    }));
    if (evalRan) throw new Error('a string was evaluated as code in the page');
    const inline = await page.evaluate(() => new Promise((resolve) => {
      window.__inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.append(s);
      setTimeout(() => resolve(window.__inlineRan), 300);
    }));
    if (inline) throw new Error('an inline script ran in the page');
  } finally {
    images.close();
  }
});
