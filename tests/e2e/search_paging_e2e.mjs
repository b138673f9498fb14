// Search results without a silent cap, and the part of a folder not yet on this computer found on
// the server: of 260 messages the account keeps the newest 220, all holding one word; the results
// head says "200 of 220" and scrolling to the end loads the rest (the count becomes 220); the
// advanced search for a word only the 30 oldest hold finds nothing here, asks the server, lists
// those 30 marked as not yet on this computer (the head counts them), and opening one downloads
// and shows that message.
// users: web41
// timeout: 240
import { scenario, waitFor } from './harness.mjs';
import { frameText, inLanguage, readerShows } from './ui.mjs';

const USER = 'web41';
const TOTAL = 260;
const KEPT = 220;
const OLD = 30;

// Whether the element's text is wider than its box (cut, with an ellipsis).
const isCut = (loc) => loc.evaluate((e) => {
  const r = document.createRange();
  r.selectNodeContents(e);
  return r.getBoundingClientRect().width > e.getBoundingClientRect().width + 0.01;
});

const subject = (i) => `Paging ${String(i).padStart(3, '0')}`;
const message = (i) => ({
  data: `From: Sender ${i} <s${i}@example.org>\r\nTo: ${USER}@kestro.test\r\nSubject: ${subject(i)}\r\n` +
    `Date: ${new Date(Date.UTC(2024, 0, 1) + i * 3600000).toUTCString().replace('GMT', '+0000')}\r\n` +
    `Message-ID: <p${i}@example.org>\r\n\r\nEvery one holds pagingword.${i < OLD ? ' The old ones hold oldonlyword.' : ''}\r\n`,
});

scenario(async (t) => {
  await t.fillMailbox(USER, Array.from({ length: TOTAL }, (_, i) => message(i)), { timeout: 120000 });
  const k = await t.serve();
  const account = await k.addAccount(USER);
  await k.call('SetKeepMail', account.id, `newest:${KEPT}`);
  await k.call('SyncAccount', account.id);
  await waitFor(async () => (await k.call('FolderCount', account.id, 'INBOX')) === KEPT,
    { timeout: 150000, what: `the newest ${KEPT} messages local` });
  const page = await t.open(k, { before: inLanguage('en') });
  const title = page.locator('.list .head .title');
  const scroller = page.locator('.list .scroll:not(.msglist-scroll)');
  const local = () => scroller.locator('.msg-row:not(.remote)');
  const remote = () => scroller.locator('.msg-row.remote');

  // The box: 200 first, "200 of 220" in the head; the end of the list brings the rest.
  await page.fill('input.search-box', 'pagingword');
  await page.keyboard.press('Enter');
  await title.filter({ hasText: `Search results (200 of ${KEPT})` }).waitFor({ timeout: 15000 });
  await waitFor(async () => (await local().count()) === 200, { timeout: 5000, what: '200 hit rows' });
  if ((await scroller.locator('.more').count()) !== 1) throw new Error('no sign that more results follow');
  if (await isCut(title)) throw new Error('the results head is cut');
  await t.screenshot(page, 'results-200-of-220');
  await scroller.evaluate((e) => e.scrollTo(0, e.scrollHeight));
  await title.filter({ hasText: `Search results (${KEPT})` }).waitFor({ timeout: 15000 });
  await waitFor(async () => (await local().count()) === KEPT, { timeout: 5000, what: `${KEPT} hit rows` });
  const subjects = (await local().locator('.subject').allInnerTexts()).map((s) => s.trim());
  if (new Set(subjects).size !== KEPT) throw new Error(`the pages repeat hits: ${new Set(subjects).size} different of ${subjects.length}`);
  // Newest first across the pages, down to the oldest kept.
  if (subjects[0] !== subject(TOTAL - 1) || subjects[KEPT - 1] !== subject(TOTAL - KEPT))
    throw new Error(`order across the pages: first ${subjects[0]}, last ${subjects[KEPT - 1]}`);
  await page.click('.close-search');

  // The advanced search of this folder: nothing here; the server has the 30 oldest.
  await page.click('.adv-toggle');
  const panel = page.locator('.adv');
  await panel.waitFor({ timeout: 5000 });
  await panel.locator('input[name="keywords"]').fill('oldonlyword');
  await panel.locator('.adv-run').click();
  await panel.waitFor({ state: 'detached', timeout: 10000 });
  await page.locator('.list .empty').filter({ hasText: 'No results' }).waitFor({ timeout: 10000 });
  const ask = scroller.locator('.server button');
  await ask.filter({ hasText: 'Search the server' }).click();
  await waitFor(async () => (await remote().count()) === OLD, { timeout: 20000, what: `${OLD} rows found on the server` });
  const marks = await remote().locator('.not-local').allInnerTexts();
  if (marks.length !== OLD || !marks.every((m) => m.includes('Not yet on this computer'))) throw new Error(`marks: ${JSON.stringify(marks.slice(0, 3))}`);
  const head = (await scroller.locator('.remote-head').innerText()).replace(/\s+/g, ' ').trim();
  if (!head.includes(`not yet on this computer (${OLD})`)) throw new Error(`server group head: ${head}`);
  // The head counts what the list shows: none here, the server's 30.
  await title.filter({ hasText: `Search results (${OLD})` }).waitFor({ timeout: 5000 });
  await page.locator('.list .empty').filter({ hasText: 'Nothing found on this computer' }).waitFor({ timeout: 5000 });
  const first = (await remote().first().locator('.subject').innerText()).trim();
  if (first !== subject(OLD - 1)) throw new Error(`the newest found on the server first: ${first}`);
  await t.screenshot(page, 'found-on-server');

  // Opening one downloads it and shows that very message; it joins the results here.
  await remote().first().click();
  await readerShows(page, subject(OLD - 1), 20000);
  await frameText(page, 'oldonlyword');
  await waitFor(async () => (await remote().count()) === OLD - 1, { timeout: 5000, what: 'the opened one no longer marked' });
  await waitFor(async () => (await local().locator('.subject').allInnerTexts()).map((s) => s.trim()).includes(subject(OLD - 1)),
    { timeout: 5000, what: 'the opened one among the results here' });
  if ((await k.call('FolderCount', account.id, 'INBOX')) !== KEPT + 1) throw new Error('the opened message is not stored');
  await t.screenshot(page, 'server-hit-opened');

  // In Japanese, in the narrowest list (the opened one now here too): the head's "200 of 221" whole, the server's rows marked.
  const ja = await t.open(k, {
    before: async (p) => {
      await inLanguage('ja')(p);
      await p.addInitScript(() => localStorage.setItem('kestro.listw', '260'));
    },
  });
  await ja.fill('input.search-box', 'pagingword');
  await ja.keyboard.press('Enter');
  const jaTitle = ja.locator('.list .head .title');
  await jaTitle.filter({ hasText: `${KEPT + 1} 件中 200 件` }).waitFor({ timeout: 15000 });
  if (await isCut(jaTitle)) throw new Error('the Japanese results head is cut in the narrowest list');
  await t.screenshot(ja, 'results-ja-narrow');
  await ja.click('.close-search');
  await ja.click('.adv-toggle');
  await ja.locator('.adv input[name="keywords"]').fill('oldonlyword');
  await ja.locator('.adv .adv-run').click();
  await ja.locator('.list .server button').click();
  await waitFor(async () => (await ja.locator('.list .msg-row.remote').count()) === OLD - 1,
    { timeout: 20000, what: 'the rows found on the server, in Japanese' });
  await t.screenshot(ja, 'found-on-server-ja-narrow');
});
