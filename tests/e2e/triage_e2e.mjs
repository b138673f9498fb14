// Triage with the keyboard on real mail: a delete opens the next message and Undo (Ctrl+Z) puts
// the message back on the server and in the list; ten messages flagged, marked, archived, moved
// (type-ahead picker) and deleted by keys alone, checked in the core; the help overlay; search
// while typing, "sedinta" finding "Ședința"; the folder tree nested as the server has it.
// users: web26
// timeout: 300
import { join } from 'node:path';
import { scenario, sourceDir, waitFor } from './harness.mjs';
import { both, inLanguage, listRows, readerShows, recordCalls, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web26';

scenario(async (t) => {
  const files = [...t.corpus('notmuch-default', [1, 3, 4, 8, 11, 12, 13, 14, 15, 16, 17, 18]), join(sourceDir, 'tests', 'e2e', 'fixtures', 'sedinta.eml')];
  await t.fillMailbox(USER, files);
  for (const folder of ['Trash', 'Archive', 'Lists/blinux', 'Lists/openwrt', 'Projects/usrp'])
    await t.fillMailbox(USER, [], { folder });
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: files.length });
  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  const rows = await waitRows(page, files.length);
  const serverCount = async (folder) => (await t.readMailbox(USER, folder)).length;
  const subjects = async () => (await listRows(page)).map((r) => r.subject);

  // ---- the nested tree: parents above their children, indented, the missing ones not openable.
  const folderRow = (name) => page.locator(`.folder[data-account="${account.id}"][data-folder="${name}"]`);
  await folderRow('Lists/blinux').waitFor({ timeout: 10000 });
  const indent = async (name) => parseFloat(await folderRow(name).evaluate((e) => getComputedStyle(e).paddingLeft));
  for (const [child, parent] of [['Lists/blinux', 'Lists'], ['Lists/openwrt', 'Lists'], ['Projects/usrp', 'Projects']]) {
    if (!(await indent(child) > await indent(parent))) throw new Error(`${child} is not indented under ${parent}`);
    if (await folderRow(child).getAttribute('title') !== child) throw new Error(`${child}'s tooltip is not its path`);
  }
  const order = await page.$$eval(`.folder[data-account="${account.id}"]`, (els) => els.map((e) => e.dataset.folder));
  if (order.indexOf('Lists') + 1 !== order.indexOf('Lists/blinux')) throw new Error(`tree order ${JSON.stringify(order)}`);
  await t.screenshot(page, 'tree');

  // ---- delete → the next message opens; Undo → back on the server and in the list.
  await page.click('.msglist-scroll .msg-row[data-offset="1"]');
  await readerShows(page, rows[1].subject);
  await page.locator('.reader-subject').click();
  await page.keyboard.press('#');
  await readerShows(page, rows[2].subject);
  const notice = page.locator('.undo-notice');
  await notice.filter({ hasText: 'Deleted 1 message' }).waitFor({ timeout: 5000 });
  await waitRows(page, files.length - 1, 'the list without the deleted message');
  await waitFor(async () => (await serverCount('Trash')) === 1, { timeout: 10000, what: 'the message in Trash on the server' });
  await t.screenshot(page, 'undo-notice');
  await page.keyboard.press('Control+z');
  await waitFor(async () => (await serverCount('Trash')) === 0 && (await serverCount('INBOX')) === files.length,
    { timeout: 15000, what: 'the message back in INBOX on the server' });
  await waitFor(async () => (await subjects()).includes(rows[1].subject) && (await listRows(page)).length === files.length,
    { timeout: 15000, what: 'the message back in the list' });
  const back = (await listRows(page)).find((r) => r.subject === rows[1].subject);
  if (back.offset !== 1) throw new Error(`the message came back at row ${back.offset}, not 1`);

  // ---- ten messages by keyboard alone.
  await page.click('.msglist-scroll .msg-row[data-offset="0"]');
  await readerShows(page, rows[0].subject);
  await page.locator('.reader-subject').click();
  const press = async (...keys) => {
    for (const key of keys) {
      await page.keyboard.press(key);
      await page.waitForTimeout(150);
    }
  };
  await press('s'); // 1: flag rows[0]
  // The flag shows before the next key, as the user sees it before going on.
  await page.locator('.msglist-scroll .msg-row[data-offset="0"] .star').waitFor({ timeout: 10000 });
  await press('j');
  await readerShows(page, rows[1].subject);
  await press('u'); // 2: rows[1] unread
  await press('j');
  await readerShows(page, rows[2].subject);
  await press('e'); // 3: archive rows[2] → rows[3] opens
  await readerShows(page, rows[3].subject);
  await press('m');
  await page.locator('.move-picker input').waitFor({ timeout: 5000 });
  await page.keyboard.type('usrp');
  await t.screenshot(page, 'move-picker');
  await press('Enter'); // 4: rows[3] → Projects/usrp
  await readerShows(page, rows[4].subject);
  await press('Delete'); // 5: delete rows[4]
  await readerShows(page, rows[5].subject);
  await press('s'); // 6: flag rows[5]
  await press('j');
  await readerShows(page, rows[6].subject);
  await press('e'); // 7: archive rows[6]
  await readerShows(page, rows[7].subject);
  await press('#'); // 8: delete rows[7]
  await readerShows(page, rows[8].subject);
  await press('u'); // 9: rows[8] unread
  await press('j');
  await readerShows(page, rows[9].subject);
  await press('e'); // 10: archive rows[9]
  await readerShows(page, rows[10].subject);
  await press('k'); // back over the gap to rows[8]
  await readerShows(page, rows[8].subject);
  await waitFor(async () => (await serverCount('Archive')) === 3 && (await serverCount('Trash')) === 2 && (await serverCount('Projects/usrp')) === 1,
    { timeout: 20000, what: 'three archived, two deleted and one moved on the server' });
  const core = (await k.call('ListMessagesRange', account.id, 'INBOX', 0, 100)).items ?? [];
  if (core.length !== files.length - 6) throw new Error(`the core lists ${core.length} messages in INBOX`);
  const onServer = await t.readMailbox(USER, 'INBOX');
  const flagsOf = (subject) => onServer.find((m) => m.uid === core.find((c) => c.subject === subject)?.uid)?.flags ?? [];
  const flagged = core.filter((c) => flagsOf(c.subject).includes('\\Flagged')).map((c) => c.subject);
  if (JSON.stringify(flagged.sort()) !== JSON.stringify([rows[0].subject, rows[5].subject].sort())) throw new Error(`flagged on the server: ${JSON.stringify(flagged)}`);
  if (flagsOf(rows[1].subject).includes('\\Seen')) throw new Error('the message marked unread is read on the server');

  // ---- the help overlay.
  await page.locator('.reader-subject').click();
  await press('?');
  await page.locator('.shortcuts kbd', { hasText: 'Ctrl+Z' }).waitFor({ timeout: 5000 });
  await t.screenshot(page, 'help');
  await press('Escape');
  await page.locator('.shortcuts').waitFor({ state: 'detached', timeout: 5000 });

  // ---- search while typing: no Enter; "sedinta" finds "Ședința".
  await press('/');
  const before = calls.filter((c) => c.method === 'SearchPage').length;
  await page.keyboard.type('sedinta', { delay: 40 });
  await page.locator('.results-bar', { hasText: '1 result' }).waitFor({ timeout: 10000 });
  const searches = calls.filter((c) => c.method === 'SearchPage').slice(before);
  if (searches.length < 1 || searches.length > 3) throw new Error(`${searches.length} searches while typing "sedinta"`);
  const hit = page.locator('.list .msg-row', { hasText: 'Ședința de lună' });
  await hit.waitFor({ timeout: 5000 });
  const mark = await hit.locator('mark').first().textContent();
  if (mark !== 'Ședința') throw new Error(`the fragment marks "${mark}"`);
  await t.screenshot(page, 'search-sedinta');
  // A word of a real message, typed too long and corrected: the results follow the box.
  const word = rows[11].subject.split(/\s+/).find((w) => /^[A-Za-z]{5,}$/.test(w)) ?? 'notmuch';
  await page.fill('input.search-box', '');
  await page.click('input.search-box');
  await page.keyboard.type(word.toLowerCase() + 'zzz', { delay: 30 });
  await page.locator('.list .empty').waitFor({ timeout: 10000 });
  for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
  await page.locator('.list .msg-row').first().waitFor({ timeout: 10000 });
  await t.screenshot(page, 'search-typing');
});
