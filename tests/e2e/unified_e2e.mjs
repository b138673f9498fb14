// "All inboxes" with two accounts: the entries at the top of the folder tree, one list of both
// inboxes newest first as the core merges them, each row in its account's colour (the two
// colours differ); opening, flagging by key, deleting and Undo from that list act in the row's own
// account (checked on the server); new mail of either account shows up; ro and ja, a narrow window.
// users: uni03 uni04
// timeout: 240
import { scenario, waitFor } from './harness.mjs';
import { both, inLanguage, listRows, readerShows, recordCalls, syncedAccount, waitRows } from './ui.mjs';

scenario(async (t) => {
  const first = t.corpus('notmuch-default', [1, 3, 4]);
  const second = t.corpus('notmuch-default', [8, 11, 12]);
  const [late] = t.corpus('notmuch-default', [13]);
  await t.fillMailbox('uni03', first);
  await t.fillMailbox('uni04', second);
  for (const user of ['uni03', 'uni04']) await t.fillMailbox(user, [], { folder: 'Trash' });
  const k = await t.serve();
  const a = await syncedAccount(k, 'uni03', { expect: first.length });
  const b = await syncedAccount(k, 'uni04', { expect: second.length });
  if (!a.color || a.color.toLowerCase() === b.color.toLowerCase()) throw new Error(`account colours ${a.color} and ${b.color}`);

  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  await waitRows(page, first.length);
  const entry = (kind) => page.locator(`.sidebar .folder[data-unified="${kind}"]`);
  const names = await page.$$eval('.sidebar .unified .folder .fname', (els) => els.map((e) => e.textContent.trim()));
  if (JSON.stringify(names) !== JSON.stringify(['All inboxes', 'All unread', 'All flagged'])) throw new Error(`top entries ${JSON.stringify(names)}`);

  const coreList = async () => ((await k.call('ListUnifiedRange', 'inboxes', 0, 100)).items ?? []);
  await entry('inboxes').click();
  await page.locator('.sidebar .folder.active[data-unified="inboxes"]').waitFor({ timeout: 5000 });
  const total = first.length + second.length;
  await waitRows(page, total, 'both inboxes in one list');
  const want = await coreList();
  const rows = await listRows(page);
  if (JSON.stringify(rows.map((r) => r.uid)) !== JSON.stringify(want.map((m) => m.uid)) || want.length !== total) {
    throw new Error(`list ${JSON.stringify(rows.map((r) => r.subject))} vs core ${JSON.stringify(want.map((m) => m.subject))}`);
  }
  for (let i = 1; i < want.length; i++) {
    if (Date.parse(want[i - 1].date) < Date.parse(want[i].date)) throw new Error(`not newest first at ${i}`);
  }
  // Each row's dot is its account's colour.
  const dots = await page.$$eval('.msglist-scroll .msg-row:not(.placeholder)', (els) => els
    .sort((x, y) => Number(x.dataset.offset) - Number(y.dataset.offset))
    .map((e) => ({ account: e.querySelector('.acct')?.dataset.account, colour: e.querySelector('.acct') && getComputedStyle(e.querySelector('.acct')).backgroundColor })));
  const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;
  dots.forEach((d, i) => {
    const acc = want[i].accountId === a.id ? a : b;
    if (d.account !== want[i].accountId || d.colour !== rgb(acc.color)) throw new Error(`row ${i}: dot ${JSON.stringify(d)} for ${acc.id} ${acc.color}`);
  });
  const count = await page.locator('.list .head .count').textContent();
  if (count.trim() !== String(total)) throw new Error(`list head counts ${count}`);
  await t.screenshot(page, 'all-inboxes');

  // Open a row of the second account: the reader shows it, the call names that account.
  const ofB = want.findIndex((m) => m.accountId === b.id);
  await page.click(`.msglist-scroll .msg-row[data-offset="${ofB}"]`);
  await readerShows(page, want[ofB].subject);
  const got = calls.filter((c) => c.method === 'GetMessage').at(-1);
  if (got.args[0] !== b.id || got.args[2] !== want[ofB].uid) throw new Error(`GetMessage ${JSON.stringify(got.args)}`);
  if (await page.locator('.sidebar .folder.active[data-unified="inboxes"]').count() !== 1) throw new Error('the entry lost its highlight');

  // Flag it by key: the flag goes to that account's message on the server.
  await page.locator('.reader-subject').click();
  await page.keyboard.press('s');
  await waitFor(async () => (await t.readMailbox('uni04')).some((m) => m.flags?.includes('\\Flagged')),
    { timeout: 10000, what: 'the flag on uni04\'s message' });
  if ((await t.readMailbox('uni03')).some((m) => m.flags?.includes('\\Flagged'))) throw new Error('uni03 got a flag');
  await waitFor(async () => ((await k.call('ListUnifiedRange', 'flagged', 0, 10)).items ?? []).length === 1, { timeout: 10000, what: 'one flagged message' });

  // Delete a row of the first account from the list, then Undo.
  const ofA = want.findIndex((m) => m.accountId === a.id);
  await page.locator(`.msglist-scroll .msg-row[data-offset="${ofA}"]`).hover();
  await page.locator('.msglist-scroll .row-actions .del').click();
  await waitRows(page, total - 1, 'the list without the deleted message');
  await waitFor(async () => (await t.readMailbox('uni03', 'Trash')).length === 1 && (await t.readMailbox('uni04', 'Trash')).length === 0,
    { timeout: 10000, what: 'the message in uni03\'s Trash' });
  await page.locator('.undo-notice .undo').click();
  await waitFor(async () => (await t.readMailbox('uni03')).length === first.length && (await t.readMailbox('uni03', 'Trash')).length === 0,
    { timeout: 15000, what: 'the message back in uni03\'s INBOX' });
  await waitRows(page, total, 'the message back in the list');

  // New mail of either account shows up in the list.
  await t.fillMailbox('uni04', [late], { keep: true });
  await k.call('SyncAccount', b.id);
  await waitRows(page, total + 1, 'the new message in the list');

  // The other entries, and other languages and a narrow window.
  await entry('flagged').click();
  await waitRows(page, 1, 'the flagged message');
  await entry('inboxes').click();
  await waitRows(page, total + 1);
  for (const lang of ['ro', 'ja']) {
    const p = await t.open(k, { before: inLanguage(lang) });
    await p.locator('.sidebar .folder[data-unified="inboxes"]').click();
    await waitRows(p, total + 1);
    await t.screenshot(p, `all-inboxes-${lang}`);
    await p.close();
  }
  await page.setViewportSize({ width: 760, height: 560 });
  await t.screenshot(page, 'all-inboxes-narrow');
});
