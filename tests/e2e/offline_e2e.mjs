// Offline mode, as the core's flag sets it (the page reads it at start-up): the footer says so,
// the sync button is disabled, folders and messages open from the local store without any
// synchronisation, and mail that reached the server meanwhile stays away; back online, the sync
// button brings it in.
// users: web09
// timeout: 150
import { scenario, waitFor } from './harness.mjs';
import { both, frameText, header, inLanguage, readerShows, recordCalls, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web09';

scenario(async (t) => {
  const inbox = t.corpus('notmuch-default', [1, 3, 4, 8]);
  const projects = t.corpus('notmuch-default', [11, 12]);
  const [late] = t.corpus('notmuch-default', [18]);
  await t.fillMailbox(USER, inbox);
  await t.fillMailbox(USER, projects, { folder: 'Projects' });
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: inbox.length });
  await k.call('SyncFolder', account.id, 'Projects');
  // The first message's body is fetched while online, so that it can be read offline.
  const first = (await k.call('ListMessagesRange', account.id, 'INBOX', 0, 1)).items[0];
  await k.call('GetMessage', account.id, 'INBOX', first.uid);

  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  await waitRows(page, inbox.length);
  const footer = async () => ({
    status: (await page.locator('.footer .status').innerText()).trim(),
    net: (await page.locator('.footer .net').innerText()).trim(),
    sync: await page.locator('.tb-sync').isEnabled(),
  });
  const expectFooter = async (want, what) => {
    const have = await footer();
    if (JSON.stringify(have) !== JSON.stringify(want)) throw new Error(`${what}: footer and sync button ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
  };
  await expectFooter({ status: 'Ready', net: '🌐 Online', sync: true }, 'online');

  await k.call('SetOffline', true);
  await t.fillMailbox(USER, [late], { keep: true });
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  const since = calls.length;
  await waitRows(page, inbox.length, 'the local inbox offline');
  await expectFooter({ status: 'Offline mode — local view', net: '✈️ Offline', sync: false }, 'offline');
  await t.screenshot(page, 'offline');

  // Another folder and a message, from the local store only.
  await page.click(`.folder[data-account="${account.id}"][data-folder="Projects"]`);
  const rows = await waitRows(page, projects.length, 'the local Projects folder offline');
  const want = projects.map((f) => header(f, 'Subject')).sort();
  if (JSON.stringify(rows.map((r) => r.subject).sort()) !== JSON.stringify(want)) throw new Error(`Projects offline: ${JSON.stringify(rows)}`);
  await page.click(`.folder[data-account="${account.id}"][data-folder="INBOX"]`);
  await waitRows(page, inbox.length, 'the local inbox again');
  await page.click('.msglist-scroll .msg-row[data-offset="0"]');
  await readerShows(page, first.subject);
  await frameText(page, /\w/);
  await expectFooter({ status: 'Offline mode — local view', net: '✈️ Offline', sync: false }, 'offline after browsing');
  const syncs = calls.slice(since).filter((c) => /^(Sync|DownloadAll)/.test(c.method));
  if (syncs.length) throw new Error(`synchronised while offline: ${JSON.stringify(syncs)}`);
  if (await page.locator('.msglist-scroll .msg-row', { hasText: header(late, 'Subject') }).count()) throw new Error('new mail arrived while offline');

  // Online again: the sync button fetches what came meanwhile.
  await k.call('SetOffline', false);
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await expectFooter({ status: 'Ready', net: '🌐 Online', sync: true }, 'online again');
  await page.click('.tb-sync');
  await waitRows(page, inbox.length + 1, 'the inbox with the mail that came while offline');
  await page.locator('.msglist-scroll .msg-row', { hasText: header(late, 'Subject') }).waitFor({ timeout: 5000 });
  await waitFor(async () => (await footer()).status === 'Ready', { timeout: 10000, what: 'the footer back to Ready after syncing' });
  if (!calls.some((c) => c.method === 'SyncAccount' && c.args[0] === account.id)) throw new Error('the sync button did not call SyncAccount');
});
