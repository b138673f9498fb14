// Counts past a thousand in the language's own digits, and what the server holds a page at a time:
// of 1,234 messages holding one word the account keeps the newest 100; the advanced search finds
// those here and asks the server for the rest, which come 200 at a time as the list scrolls
// ("300 of 1,234", then "500 of 1,234"), each once, newest first. The head in German, Romanian and
// Japanese (the narrowest list) says "1.234" and "1,234". New mail while the results show keeps
// the loaded pages and the place in the list.
// users: web42
// timeout: 420
import { scenario, waitFor } from './harness.mjs';
import { inLanguage } from './ui.mjs';

const USER = 'web42';
const TOTAL = 1234;
const KEPT = 100;

const isCut = (loc) => loc.evaluate((e) => {
  const r = document.createRange();
  r.selectNodeContents(e);
  return r.getBoundingClientRect().width > e.getBoundingClientRect().width + 0.01;
});

const subject = (i) => `Thousand ${String(i).padStart(4, '0')}`;
const message = (i) => ({
  data: `From: Sender ${i % 7} <s${i % 7}@example.org>\r\nTo: ${USER}@kestro.test\r\nSubject: ${subject(i)}\r\n` +
    `Date: ${new Date(Date.UTC(2023, 0, 1) + i * 3600000).toUTCString().replace('GMT', '+0000')}\r\n` +
    `Message-ID: <t${i}@example.org>\r\n\r\nEvery one holds thousandword.\r\n`,
});

// The advanced search of the open folder for the word, then the server asked.
async function searchAll(page) {
  await page.click('.adv-toggle');
  const panel = page.locator('.adv');
  await panel.waitFor({ timeout: 5000 });
  await panel.locator('input[name="keywords"]').fill('thousandword');
  await panel.locator('.adv-run').click();
  await panel.waitFor({ state: 'detached', timeout: 10000 });
  const scroller = page.locator('.list .scroll:not(.msglist-scroll)');
  await waitFor(async () => (await scroller.locator('.msg-row:not(.remote)').count()) === KEPT,
    { timeout: 15000, what: `${KEPT} hits here` });
  await scroller.locator('.server button').click();
  await waitFor(async () => (await scroller.locator('.msg-row.remote').count()) === 200,
    { timeout: 30000, what: 'the first 200 found on the server' });
  return scroller;
}

scenario(async (t) => {
  await t.fillMailbox(USER, Array.from({ length: TOTAL }, (_, i) => message(i)), { timeout: 240000 });
  const k = await t.serve();
  const account = await k.addAccount(USER);
  await k.call('SetKeepMail', account.id, `newest:${KEPT}`);
  await k.call('SyncAccount', account.id);
  await waitFor(async () => (await k.call('FolderCount', account.id, 'INBOX')) === KEPT,
    { timeout: 120000, what: `the newest ${KEPT} messages local` });

  const page = await t.open(k, { before: inLanguage('en') });
  const title = page.locator('.list .head .title');
  const scroller = await searchAll(page);
  const remote = () => scroller.locator('.msg-row.remote');
  await title.filter({ hasText: 'Search results (300 of 1,234)' }).waitFor({ timeout: 10000 });
  if ((await scroller.locator('.server-more').count()) !== 1) throw new Error('no sign that more server hits follow');
  const bar = (await page.locator('.results-bar').innerText()).replace(/\s+/g, ' ');
  if (!bar.includes('1,234')) throw new Error(`the results bar: ${bar}`);
  await t.screenshot(page, 'server-300-of-1234');

  // The end of the list: the next 200 of the server's, then 200 more.
  for (const [rows, shown] of [[400, '500'], [600, '700']]) {
    await scroller.evaluate((e) => e.scrollTo(0, e.scrollHeight));
    await waitFor(async () => (await remote().count()) === rows, { timeout: 30000, what: `${rows} rows found on the server` });
    await title.filter({ hasText: `Search results (${shown} of 1,234)` }).waitFor({ timeout: 10000 });
  }
  const subjects = (await remote().locator('.subject').allInnerTexts()).map((s) => s.trim());
  if (new Set(subjects).size !== 600) throw new Error(`the server's pages repeat hits: ${new Set(subjects).size} of ${subjects.length}`);
  const want = Array.from({ length: 600 }, (_, i) => subject(TOTAL - KEPT - 1 - i));
  if (subjects.some((s, i) => s !== want[i])) throw new Error(`order across the server's pages: ${subjects.slice(0, 2)} … ${subjects.slice(-2)}`);
  await t.screenshot(page, 'server-700-of-1234');

  // The head in other languages, with their own digit grouping; Japanese in the narrowest list.
  const heads = [
    ['de', 'Suchergebnisse (300 von 1.234)', 0],
    ['ro', 'Rezultatele căutării (300 din 1.234)', 0],
    ['ja', '検索結果 (1,234 件中 300 件)', 260],
  ];
  for (const [lang, text, width] of heads) {
    const p = await t.open(k, {
      before: async (pg) => {
        await inLanguage(lang)(pg);
        if (width) await pg.addInitScript((w) => localStorage.setItem('kestro.listw', String(w)), width);
      },
    });
    await searchAll(p);
    const head = p.locator('.list .head .title');
    await head.filter({ hasText: text }).waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`${lang} head: ${await head.innerText()}`);
    });
    if (await isCut(head)) throw new Error(`the ${lang} results head is cut`);
    await t.screenshot(p, `server-head-${lang}${width ? '-narrow' : ''}`);
  }

  // New mail while the results show: they refresh in place, the server's pages and the place stay
  // (without the browser's own scroll anchoring, which not every engine has).
  await scroller.evaluate((e) => {
    e.style.overflowAnchor = 'none';
    e.scrollTo(0, e.scrollHeight / 2);
  });
  const anchor = remote().nth(300);
  const before = (await anchor.boundingBox()).y;
  const anchorSubject = (await anchor.locator('.subject').innerText()).trim();
  await t.fillMailbox(USER, [message(TOTAL)], { keep: true });
  await k.call('SyncFolder', account.id, 'INBOX');
  await waitFor(async () => (await scroller.locator('.msg-row:not(.remote) .subject').allInnerTexts()).some((s) => s.trim() === subject(TOTAL)),
    { timeout: 20000, what: 'the new message among the results here' });
  if ((await remote().count()) !== 600) throw new Error(`the server's pages were dropped: ${await remote().count()} rows`);
  // The footer counts the new message too, though the list shows results.
  await waitFor(async () => (await page.locator('.footer').textContent()).includes(String(KEPT + 1)),
    { timeout: 20000, what: `the footer's count of ${KEPT + 1} messages here` });
  const atNow = remote().nth(300);
  if ((await atNow.locator('.subject').innerText()).trim() !== anchorSubject) throw new Error('the server rows moved');
  const moved = Math.abs((await atNow.boundingBox()).y - before);
  if (moved > 60) throw new Error(`the list lost its place: a row moved ${moved}px`);
  await t.screenshot(page, 'after-new-mail');
});
