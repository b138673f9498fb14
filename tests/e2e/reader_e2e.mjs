// Start-up straight into the inbox of an account added and synchronised through the core, without
// synchronising again; then reading a plain-text, an HTML and a multipart message with an
// attachment from the corpus: subject, body in the message frame, attachment chip, remote-content
// banner, marking read (in the list and in the core), the raw source, and saving the attachment.
// users: web03
// timeout: 150
import { existsSync, readFileSync } from 'node:fs';
import { scenario, waitFor } from './harness.mjs';
import { both, framePainted, frameText, header, inLanguage, readerShows, recordCalls, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web03';

scenario(async (t) => {
  const [plain, multipart] = t.corpus('notmuch-default', [3, 5]);
  const [html] = t.corpus('spamassassin-hard_ham', [201]);
  const files = [plain, multipart, html, ...t.corpus('notmuch-default', [12, 16])];
  const k = await t.serve();
  await t.fillMailbox(USER, files);
  const account = await syncedAccount(k, USER, { expect: files.length });

  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  await page.locator(`.folder.active[data-account="${account.id}"][data-folder="INBOX"]`).waitFor({ timeout: 10000 });
  await waitRows(page, files.length);
  await page.locator('.reader-empty').waitFor();
  const syncs = calls.filter((c) => /^Sync/.test(c.method));
  if (syncs.length) throw new Error(`start-up synchronised: ${JSON.stringify(syncs)}`);
  await t.screenshot(page, 'inbox');

  const cases = [
    { file: plain, text: 'My name is Israel Herraiz', attachment: null, remote: false },
    { file: html, text: 'Comic for Sunday, September 1, 2002', attachment: null, remote: true },
    { file: multipart, text: 'Attached is a patch that supplies a default buffer size', remote: false,
      attachment: /0001-Deal-with-situation-where-sysconf-_SC_GETPW_R_SIZE_M\.patch\s*1(\.0)? KB/ },
  ];
  for (const c of cases) {
    const subject = header(c.file, 'Subject');
    const row = page.locator('.msglist-scroll .msg-row', { hasText: subject });
    if (!(await row.evaluate((e) => e.classList.contains('unread')))) throw new Error(`"${subject}" is not unread before opening`);
    await row.click();
    await readerShows(page, subject);
    await frameText(page, c.text);
    await framePainted(page);
    // Read at once in the list.
    await waitFor(() => row.evaluate((e) => e.classList.contains('active') && !e.classList.contains('unread')),
      { timeout: 5000, what: `"${subject}" active and read in the list` });
    const chips = await page.locator('.attachments .chip').allInnerTexts();
    if (c.attachment ? !(chips.length === 1 && c.attachment.test(chips[0])) : chips.length) {
      throw new Error(`"${subject}": attachment chips ${JSON.stringify(chips)}`);
    }
    const banner = await page.locator('.remote-banner').count();
    if (banner !== (c.remote ? 1 : 0)) throw new Error(`"${subject}": remote-content banner ${banner ? 'shown' : 'missing'}`);
  }
  await t.screenshot(page, 'reader-attachment');

  // The read state reached the core (MarkSeen), and only for the three opened messages.
  const page0 = await k.call('ListMessagesRange', account.id, 'INBOX', 0, 20);
  const seen = page0.items.filter((m) => m.seen).map((m) => m.subject).sort();
  const want = cases.map((c) => header(c.file, 'Subject')).sort();
  if (JSON.stringify(seen) !== JSON.stringify(want)) throw new Error(`seen in the core: ${JSON.stringify(seen)}, want ${JSON.stringify(want)}`);
  await page.locator(`.folder[data-folder="INBOX"] .unread`).filter({ hasText: String(files.length - 3) }).waitFor({ timeout: 10000 });

  // Saving the attachment from its menu puts the file into Downloads and says where.
  await page.locator('.attachments .chip').click({ button: 'right' });
  await page.locator('.menu .item').first().click();
  const notice = await waitFor(async () => {
    const n = (await page.locator('.notice').textContent({ timeout: 1000 }).catch(() => '')).trim();
    return n.startsWith('✓ ') && n;
  }, { timeout: 10000, what: 'the saved-attachment notice' });
  const saved = notice.slice(2).trim();
  if (!saved.startsWith(k.downloads) || !existsSync(saved)) throw new Error(`notice names ${saved}, not a file in ${k.downloads}`);
  if (!readFileSync(saved, 'utf8').includes('_SC_GETPW_R_SIZE_MAX')) throw new Error('the saved attachment lacks the patch text');

  // The raw source of the open message, unchanged headers included.
  await page.click('.reader-actions button[data-action="source"]');
  const source = page.locator('.source-dialog textarea');
  await source.waitFor({ timeout: 10000 });
  const raw = await source.inputValue();
  if (!raw.includes(`Subject: ${header(multipart, 'Subject')}`) || !raw.includes('Content-Type: multipart/mixed')) {
    throw new Error(`the source view does not hold the raw message: ${raw.slice(0, 300)}`);
  }
  await t.screenshot(page, 'source');
  await page.keyboard.press('Escape');
  await source.waitFor({ state: 'detached', timeout: 5000 });
});
