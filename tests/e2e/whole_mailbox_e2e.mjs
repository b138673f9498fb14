// The whole mailbox without asking: an account whose inbox and a subfolder hold more than the
// first synchronisation downloads ends with every message of both local, the list head counting
// them all with no download-all button; while the background download runs, the list head says
// "Downloading: n of m" for the folder shown and the footer the account's total (the counts come
// as the core's "download" events: here made with the debug-only DebugSyncEvent to hold them
// still for the screenshots), in English, Romanian and Japanese, and a search meanwhile says how
// many messages it covered.
// users: web27
// timeout: 240
import { scenario, waitFor } from './harness.mjs';
import { inLanguage } from './ui.mjs';

const USER = 'web27';
const INBOX = 260;
const LIST = 130;

scenario(async (t) => {
  const files = t.corpus('list-openwrt-devel', INBOX + LIST);
  await t.fillMailbox(USER, files.slice(0, INBOX), { timeout: 180000 });
  await t.fillMailbox(USER, files.slice(INBOX), { folder: 'OpenWrt', timeout: 120000 });
  const k = await t.serve();
  const account = await k.addAccount(USER);
  await k.call('SyncAccount', account.id);
  const page = await t.open(k, { before: inLanguage('en', { keep: true }) });
  const head = page.locator('.list .head');
  const count = head.locator('.count');

  // Nothing clicked: both folders end whole on this computer.
  for (const [folder, n] of [['INBOX', INBOX], ['OpenWrt', LIST]])
    await waitFor(async () => (await k.call('FolderCount', account.id, folder)) === n,
      { timeout: 120000, what: `all ${n} messages of ${folder} local` });
  await waitFor(async () => (await count.innerText()).trim() === String(INBOX),
    { timeout: 20000, what: `the list head counting ${INBOX}` });
  if (await head.locator('.load-all').count()) throw new Error('the download-all button stays on a whole folder');

  const tick = (folder, detail) => k.call('DebugSyncEvent', {
    accountId: account.id, accountEmail: account.email, folder, phase: 'download', detail,
    isError: false, time: new Date().toISOString(),
  });
  // The counts are sent again at each look: the real download's last reports (its indexing ends
  // after the rows are counted) may still come and would take their place.
  const downloading = async () => {
    await tick('INBOX', '1300/3023');
    await tick('', '1300/4123');
  };
  const shows = async (what, want, wantFooter) => {
    await waitFor(async () => {
      await downloading();
      const head1 = (await count.innerText()).trim();
      const footer = (await page.locator('.footer .stats').innerText()).trim();
      return head1 === want && footer.includes(wantFooter);
    }, { timeout: 20000, what: `${what}: the head's "${want}" and the footer's "${wantFooter}"` });
    if (await head.locator('.load-all').count()) throw new Error(`${what}: the download-all button beside the progress`);
  };
  await shows('en', 'Downloading: 1,300 of 3,023', '1,300 of 4,123 messages on this computer');
  await t.screenshot(page, 'downloading-en');
  // A search meanwhile says what it covered.
  await page.fill('input.search-box', 'openwrt');
  await page.press('input.search-box', 'Enter');
  const covered = page.locator('.results-bar .covered');
  await waitFor(async () => {
    await downloading();
    return (await covered.count()) && (await covered.innerText({ timeout: 1000 }).catch(() => '')).trim() === 'searched 1,300 of 4,123 messages';
  }, { timeout: 20000, what: 'the results head saying what the search covered' });
  await t.screenshot(page, 'search-covered-en');
  await page.click('.close-search');

  for (const [lang, head1, foot1] of [
    ['ro', 'Descarc: 1.300 din 3.023', '1.300 din 4.123 mesaje'],
    ['ja', 'ダウンロード中: 3,023 件中 1,300 件', '4,123 件中 1,300 件'],
  ]) {
    await page.evaluate((l) => localStorage.setItem('kestro.lang', l), lang);
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
    await shows(lang, head1, foot1);
    await t.screenshot(page, `downloading-${lang}`);
  }

  // Whole again: the plain count, the storage figure back in the footer.
  await tick('INBOX', '3023/3023');
  await tick('', '4123/4123');
  await waitFor(async () => (await count.innerText()).trim() === String(INBOX), { timeout: 10000, what: 'the plain count again' });
  if (!(await page.locator('.footer .stats').innerText()).includes('📊')) throw new Error('the footer keeps the download total');
});
