// A folder larger than what the account keeps on this computer (its newest 90): the list head
// shows the held count against the server's beside the download-all button, and keeps the
// folder's name and the count whole next to Japanese's long label, also in the narrowest list;
// downloading all then fills it.
// users: web25
// timeout: 180
import { scenario, waitFor } from './harness.mjs';
import { inLanguage } from './ui.mjs';

const USER = 'web25';
const TOTAL = 120;
const KEPT = 90;

// Whether the element's text is wider than its box (cut, with an ellipsis), to the sub-pixel.
const isCut = (loc) => loc.evaluate((e) => {
  const r = document.createRange();
  r.selectNodeContents(e);
  return r.getBoundingClientRect().width > e.getBoundingClientRect().width + 0.01;
});

// The head's items that reach past the list's right edge.
const outside = (page) => page.evaluate(() => {
  const right = document.querySelector('.list').getBoundingClientRect().right;
  return [...document.querySelectorAll('.list .head > *')]
    .filter((e) => e.getBoundingClientRect().right > right + 0.5)
    .map((e) => e.className);
});

scenario(async (t) => {
  await t.fillMailbox(USER, t.corpus('spamassassin-easy_ham', TOTAL), { timeout: 120000 });
  const k = await t.serve();
  // Set before the background download's first pass, which waits for the first synchronisation.
  const account = await k.addAccount(USER);
  await k.call('SetKeepMail', account.id, `newest:${KEPT}`);
  await k.call('SyncAccount', account.id);
  const page = await t.open(k, { before: inLanguage('ja') });
  const head = page.locator('.list .head');
  const title = head.locator('.title');
  const count = head.locator('.count');

  const check = async (what) => {
    await head.locator('.load-all').waitFor({ timeout: 20000 });
    const text = await waitFor(async () => {
      const c = (await count.innerText()).trim();
      return c === `${KEPT} / ${TOTAL}` && c;
    }, { timeout: 20000, what: `${what}: the ${KEPT} kept against ${TOTAL}` });
    if ((await title.innerText()).trim() !== '受信トレイ' || await isCut(title)) throw new Error(`${what}: the folder name is cut`);
    const out = await outside(page);
    if (out.length) throw new Error(`${what}: past the list's edge: ${out.join(', ')}`);
    return text;
  };

  await check('default width');
  if (await isCut(count)) throw new Error('the count is cut at the default width');
  await t.screenshot(page, 'head-ja');

  await page.evaluate(() => localStorage.setItem('kestro.listw', '260'));
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await check('narrowest list');
  await t.screenshot(page, 'head-narrow-ja');

  await page.evaluate(() => localStorage.removeItem('kestro.listw'));
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await head.locator('.load-all').click();
  await waitFor(async () => (await count.innerText()).trim() === String(TOTAL) && !(await head.locator('.load-all').count()),
    { timeout: 90000, what: `all ${TOTAL} messages held and the button gone` });
  await t.screenshot(page, 'all-held-ja');
});
