// The list from the keyboard: ArrowDown / ArrowUp open the next and previous message, keys typed
// into the search box don't move the list, Shift+ArrowDown extends the selection, Escape clears
// it, and Delete removes the selected messages with a single call (the open one among them:
// the next message opens).
// users: web07
// timeout: 150
import { scenario, waitFor } from './harness.mjs';
import { both, inLanguage, listRows, readerShows, recordCalls, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web07';

scenario(async (t) => {
  const files = t.corpus('notmuch-default', [1, 3, 4, 8, 11, 12]);
  await t.fillMailbox(USER, files);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: files.length });
  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  const rows = await waitRows(page, files.length);
  const selected = async () => (await listRows(page)).filter((r) => r.selected).map((r) => r.offset);
  const activeOffset = async () => (await listRows(page)).find((r) => r.active)?.offset;

  await page.click('.msglist-scroll .msg-row[data-offset="1"]');
  await readerShows(page, rows[1].subject);
  await page.keyboard.press('ArrowDown');
  await readerShows(page, rows[2].subject);
  if (await activeOffset() !== 2) throw new Error(`ArrowDown marked row ${await activeOffset()} active, not 2`);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await readerShows(page, rows[0].subject);
  // At the top ArrowUp stays on the first message.
  await page.keyboard.press('ArrowUp');
  await page.waitForTimeout(300);
  await readerShows(page, rows[0].subject);

  // Typing in the search box is not a list command.
  await page.click('input.search-box');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Delete');
  await page.waitForTimeout(300);
  await readerShows(page, rows[0].subject);
  await page.locator('.reader-subject').click();

  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  await waitFor(async () => JSON.stringify(await selected()) === '[0,1,2]', { timeout: 5000, what: `rows 0..2 selected (have ${JSON.stringify(await selected())})` });
  await t.screenshot(page, 'selection');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await selected()).length === 0, { timeout: 5000, what: 'the selection cleared by Escape' });

  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  await waitFor(async () => JSON.stringify(await selected()) === '[0,1,2]', { timeout: 5000, what: 'rows 0..2 selected again' });
  const before = calls.length;
  await page.keyboard.press('Delete');
  // The count is refreshed before the rows: wait for the rows themselves.
  const keep = JSON.stringify(rows.slice(3).map((r) => r.uid));
  await waitFor(async () => JSON.stringify((await listRows(page)).map((r) => r.uid)) === keep,
    { timeout: 10000, what: 'the list without the three selected messages' });
  const deletes = calls.slice(before).filter((c) => /^Delete/.test(c.method));
  const uids = rows.slice(0, 3).map((r) => r.uid).sort((a, b) => a - b);
  if (deletes.length !== 1 || deletes[0].method !== 'DeleteMessages' ||
      JSON.stringify([...deletes[0].args[2]].sort((a, b) => a - b)) !== JSON.stringify(uids)) {
    throw new Error(`delete calls ${JSON.stringify(deletes)}, want one DeleteMessages of ${JSON.stringify(uids)}`);
  }
  // The open message was among them: the next one opens in its place.
  await readerShows(page, rows[3].subject);
  if (await k.call('FolderCount', account.id, 'INBOX') !== files.length - 3) throw new Error('the core still counts the deleted messages');
  await t.screenshot(page, 'deleted');
});
