// Links and printing in the browser front. A web link opens in a new tab that has no opener and
// was sent no referrer; the real address shows under the pointer; a link whose text shows another
// domain asks first (cancel opens nothing); mailto: opens a compose tab with its fields; other
// schemes open nothing. Print puts the printable view in a hidden frame of the page's
// own origin and prints it there, with no outside program.
// users: web27
// timeout: 150
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scenario, sourceDir, waitFor, withDeadline } from './harness.mjs';
import { both, frameText, inLanguage, readerShows, recordCalls, syncedAccount } from './ui.mjs';

const USER = 'web27';

async function recordingServer() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push({ url: req.url, referer: req.headers.referer ?? '' });
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>page ${req.url}</title><p>landed</p>`);
  });
  await withDeadline(new Promise((r) => server.listen(0, '127.0.0.1', r)), 5000, 'local HTTP server');
  return { hits, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

scenario(async (t) => {
  const web = await recordingServer();
  try {
    const data = readFileSync(join(sourceDir, 'tests', 'e2e', 'fixtures', 'links.eml'), 'utf8').replaceAll('{{BASE}}', web.base);
    await t.fillMailbox(USER, [{ data }]);
    const k = await t.serve();
    await syncedAccount(k, USER, { expect: 1 });
    const calls = [];
    const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
    await page.locator('.msglist-scroll .msg-row', { hasText: 'Links to follow' }).click();
    await readerShows(page, 'Links to follow');
    await frameText(page, 'Links below.');
    const link = (id) => page.frameLocator('iframe.message-frame').locator(`a#${id}`);
    const tabs = () => page.context().pages().filter((p) => p !== page);

    // Under the pointer: where the link really goes.
    await link('fake').hover();
    await waitFor(async () => (await page.locator('.reader .link-target').textContent().catch(() => '')) === `${web.base}/fake`,
      { timeout: 5000, what: 'the real address of the hovered link' });
    await t.screenshot(page, 'hover');

    // A web link: a new tab on the address, with no opener and no referrer.
    const [tab] = await Promise.all([page.context().waitForEvent('page', { timeout: 10000 }), link('news').click()]);
    await tab.waitForLoadState('load', { timeout: 10000 });
    if (tab.url() !== `${web.base}/news`) throw new Error(`the new tab shows ${tab.url()}`);
    const [opener, referrer] = await tab.evaluate(() => [window.opener, document.referrer]);
    if (opener !== null || referrer !== '') throw new Error(`the new tab has opener ${opener} and referrer "${referrer}"`);
    const hit = web.hits.find((h) => h.url === '/news');
    if (!hit || hit.referer) throw new Error(`the request for /news: ${JSON.stringify(hit)}`);
    await tab.close();

    // Text showing one domain, address going to another: asked first; cancel opens nothing.
    await link('fake').click();
    const ask = page.locator('.link-question');
    await ask.waitFor({ timeout: 5000 });
    const said = await ask.innerText();
    if (!said.includes('This link goes to 127.0.0.1, not bank.example.')) throw new Error(`the question says: ${said}`);
    await t.screenshot(page, 'ask');
    await ask.locator('.cancel').click();
    await page.waitForTimeout(500);
    if (tabs().length || web.hits.some((h) => h.url === '/fake')) throw new Error('the link opened although cancelled');
    await link('fake').click();
    const [asked] = await Promise.all([page.context().waitForEvent('page', { timeout: 10000 }), ask.locator('.open-link').click()]);
    await asked.waitForLoadState('load', { timeout: 10000 });
    if (asked.url() !== `${web.base}/fake`) throw new Error(`the confirmed link opened ${asked.url()}`);
    await asked.close();

    // Other schemes: nothing opens and the message stays in its frame.
    for (const id of ['script', 'file']) await link(id).click();
    await page.waitForTimeout(800);
    if (tabs().length) throw new Error(`another scheme opened a tab: ${tabs().map((p) => p.url())}`);
    await frameText(page, 'Links below.');

    // mailto: a compose tab with the address's fields.
    await link('mail').click();
    await page.waitForSelector('.compose-form', { timeout: 5000 });
    const field = (name) => page.locator(`.compose-form [name="${name}"]`).inputValue();
    const got = [await field('to'), await field('cc'), await field('subject')];
    if (JSON.stringify(got) !== JSON.stringify(['ana@x.example', 'bob@y.example', 'Hello there'])) throw new Error(`compose fields: ${got}`);
    await t.screenshot(page, 'mailto');
    await page.click('.compose-form .discard');
    await page.click('.compose-form .discard-yes').catch(() => {});

    // Print: from a hidden frame of the page's own origin, no outside opener.
    await page.locator('.msglist-scroll .msg-row', { hasText: 'Links to follow' }).click();
    await readerShows(page, 'Links to follow');
    await page.evaluate(() => {
      window.__printed = 0;
      new MutationObserver(() => {
        const f = document.querySelector('iframe.print-frame');
        if (f && !f.__watched) {
          f.__watched = true;
          // Before the page's own load handler runs print() on it.
          f.addEventListener('load', () => { f.contentWindow.print = () => window.__printed++; }, { capture: true });
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.click('.reader [data-action="print"]');
    await waitFor(() => page.evaluate(() => window.__printed), { timeout: 8000, what: 'print() on the printable frame' });
    const heading = await page.evaluate(() => document.querySelector('iframe.print-frame').contentDocument.querySelector('h1').textContent);
    if (heading !== 'Links to follow') throw new Error(`the printable frame is headed "${heading}"`);
    if (calls.some((c) => c.method === 'OpenPrintable')) throw new Error('print went to an outside opener');
    const notice = await page.locator('.reader').innerText();
    if (notice.includes('⚠')) throw new Error(`print left a warning: ${notice}`);
  } finally {
    await web.close();
  }
});
