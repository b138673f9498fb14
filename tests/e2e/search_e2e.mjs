// Searching real messages: the toolbar box finds a message by a word of its body (hit count in
// the list head, the word highlighted, the hit opens in the reader), ✕ brings the folder back;
// the advanced panel's from, subject, keywords and "has attachment" find exactly the expected
// messages; the hits are one list box from the keyboard: one tab stop, the arrow keys open the
// next and previous hit (the active option), Tab reaches the open hit's row actions and back.
// users: web05
// timeout: 150
import { scenario, waitFor } from './harness.mjs';
import { header, inLanguage, readerShows, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web05';
const NUMBERS = [1, 3, 4, 5, 6, 7, 12, 14, 18, 21, 22, 23];

scenario(async (t) => {
  const files = t.corpus('notmuch-default', NUMBERS);
  const subjectOf = Object.fromEntries(NUMBERS.map((n, i) => [n, header(files[i], 'Subject')]));
  await t.fillMailbox(USER, files);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: files.length });
  const page = await t.open(k, { before: inLanguage('en') });
  await waitRows(page, files.length);

  const hits = () => page.locator('.list .scroll:not(.msglist-scroll) .msg-row');
  // The hit subjects once the results view shows `n` of them.
  const results = async (n) => {
    await page.locator('.list .head .title').filter({ hasText: `Search results (${n})` }).waitFor({ timeout: 15000 });
    await waitFor(async () => (await hits().count()) === n, { timeout: 5000, what: `${n} hit rows` });
    return (await hits().locator('.subject').allInnerTexts()).map((s) => s.trim()).sort();
  };
  const expect = (got, numbers, what) => {
    const want = numbers.map((n) => subjectOf[n]).sort();
    if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${what}: found ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  };

  // The toolbar box: a word of one message's body.
  await page.fill('input.search-box', 'segfaulted');
  await page.keyboard.press('Enter');
  expect(await results(1), [5], 'search for "segfaulted"');
  const bar = (await page.locator('.results-bar').innerText()).replace(/\s+/g, ' ');
  if (!bar.startsWith('1 result ')) throw new Error(`results bar: ${bar}`); // one, not "1 results"
  const hit = hits().first();
  // The folder's path as the tree names it.
  const tag = (await hit.locator('.tag').innerText()).trim();
  const mark = (await hit.locator('.snippet mark').allInnerTexts()).map((m) => m.toLowerCase());
  if (tag !== 'Inbox' || !mark.includes('segfaulted')) throw new Error(`hit row: folder tag "${tag}", highlighted ${JSON.stringify(mark)}`);
  if (await page.locator('.folder.active').count()) throw new Error('a folder stays marked current while results are shown');
  await t.screenshot(page, 'search-results');
  await hit.click();
  await readerShows(page, subjectOf[5]);

  // ✕ closes the results: the box empties and the folder's list comes back.
  await page.click('.close-search');
  await waitRows(page, files.length, 'the folder list after closing the search');
  await page.locator(`.folder.active[data-account="${account.id}"][data-folder="INBOX"]`).waitFor({ timeout: 5000 });
  if ((await page.inputValue('input.search-box')) !== '' || !(await page.locator('.run-search').count())) {
    throw new Error('the search box or its button did not return to its idle state');
  }

  // The advanced panel, one row per search.
  const cases = [
    { form: { from: 'alex', subject: 'notmuch', keywords: '', attachment: true }, want: [5, 14] },
    { form: { from: 'alex', subject: 'Darwin', keywords: '', attachment: false }, want: [21, 23] },
    { form: { from: '', subject: 'Darwin', keywords: '', attachment: false }, want: [18, 21, 22, 23] },
    { form: { from: 'lars', subject: '', keywords: 'stderr', attachment: true }, want: [6, 7] },
  ];
  for (const [i, c] of cases.entries()) {
    await page.click('.adv-toggle');
    const panel = page.locator('.adv');
    await panel.waitFor({ timeout: 5000 });
    for (const name of ['from', 'subject', 'keywords']) await panel.locator(`input[name="${name}"]`).fill(c.form[name]);
    await panel.locator('input[name="attachment"]').setChecked(c.form.attachment);
    await panel.locator('.adv-run').click();
    await panel.waitFor({ state: 'detached', timeout: 10000 });
    expect(await results(c.want.length), c.want, `advanced search ${JSON.stringify(c.form)}`);
    if (i === 0) await t.screenshot(page, 'advanced-results');
  }

  // The last results from the keyboard.
  const box = page.locator('.list [role=listbox]');
  const order = (await hits().locator('.subject').allInnerTexts()).map((s) => s.trim());
  if (order.length !== 2) throw new Error(`keyboard: ${order.length} hits`);
  const stops = await page.evaluate(() => [...document.querySelectorAll('.list .scroll [tabindex]')]
    .filter((e) => e.tabIndex >= 0).map((e) => e.getAttribute('role') || e.tagName));
  if (JSON.stringify(stops) !== '["listbox"]') throw new Error(`tab stops among the hits: ${JSON.stringify(stops)}`);
  await box.focus();
  const active = () => page.evaluate(() => {
    const b = document.querySelector('.list [role=listbox]');
    const id = b.getAttribute('aria-activedescendant');
    const o = id ? document.getElementById(id) : null;
    return { focused: document.activeElement === b, selected: o?.getAttribute('aria-selected'), role: o?.getAttribute('role'),
      subject: o?.querySelector('.subject')?.textContent.trim() ?? null };
  });
  for (const [key, at] of [['ArrowDown', 0], ['ArrowDown', 1], ['ArrowUp', 0]]) {
    await page.keyboard.press(key);
    await readerShows(page, order[at]);
    await waitFor(async () => {
      const a = await active();
      return a.focused && a.role === 'option' && a.selected === 'true' && a.subject === order[at];
    }, { timeout: 5000, what: `${key}: hit ${at} the active option` });
  }
  // Tab: the open hit's actions, beside its row; Shift+Tab: the list again.
  await page.keyboard.press('Tab');
  const flag = await page.evaluate(() => {
    const e = document.activeElement;
    const bar = e?.closest('.row-actions')?.getBoundingClientRect();
    const row = document.querySelector('.list [role=listbox] [aria-selected=true]')?.getBoundingClientRect();
    return { inBar: !!bar, name: e?.getAttribute('aria-label') ?? '', level: bar && row ? bar.top >= row.top - 1 && bar.bottom <= row.bottom + 1 : false };
  });
  if (!flag.inBar || !flag.level) throw new Error(`Tab from the hits: ${JSON.stringify(flag)}`);
  await t.screenshot(page, 'results-keyboard');
  await page.keyboard.press('Shift+Tab');
  if (!(await active()).focused) throw new Error('Shift+Tab did not come back to the hits');
  await page.click('.close-search');
  await waitRows(page, files.length, 'the folder list after the advanced search');
});
