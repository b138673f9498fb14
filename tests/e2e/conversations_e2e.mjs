// Conversations of real mail: the list groups an inbox by the messages' IDs (a reply kept in Sent
// included), opening one shows its messages together in the reader (oldest first, the read ones
// folded to a line, the newest unread one open), a folded one unfolds in place, the arrow keys go
// from conversation to conversation, and the conversation's own actions reach the core.
// Screenshots in English, Romanian, Japanese and a narrow window.
// users: thr02
// timeout: 180
import { scenario, waitFor } from './harness.mjs';
import { both, header, inLanguage, readerShows, syncedAccount } from './ui.mjs';

const USER = 'thr02';

// `before` for t.open: the page starts in the conversation view.
const threaded = (page) => page.addInitScript(() => {
  if (window === window.top) localStorage.setItem('kestro.threadView', '1');
});

scenario(async (t) => {
  // "Close message file" (5 messages), "New to the list" (3), "Introducing myself" (2 here, the
  // user's own reply in Sent).
  const close = t.corpus('notmuch-default', [1, 2, 48, 42, 27]);
  const newcomer = t.corpus('notmuch-default', [3, 10, 33]);
  const intro = t.corpus('notmuch-default', [13, 11]);
  const [introReply] = t.corpus('notmuch-default', [34]);
  const inbox = [...close, ...newcomer, ...intro];
  const k = await t.serve();
  await t.fillMailbox(USER, inbox);
  await t.fillMailbox(USER, [introReply], { folder: 'Sent' });
  const account = await syncedAccount(k, USER, { expect: inbox.length });
  await k.call('SyncFolder', account.id, 'Sent');

  const page = await t.open(k, { before: both(inLanguage('en')) });
  await page.locator(`.folder.active[data-account="${account.id}"][data-folder="INBOX"]`).waitFor({ timeout: 10000 });
  await page.locator('.toggle button[aria-label="Conversation view"]').click();
  const heads = page.locator('.conv-list[role="listbox"] .conv-head[role="option"]');
  await waitFor(async () => (await heads.count()) === 3, { timeout: 15000, what: 'three conversations in the inbox' });
  // A conversation's head by its subject (snippets may quote other subjects).
  const headOf = (p, subject) => p.locator('.conv-head').filter({ has: p.locator('.subject', { hasText: subject }) });
  const badge = async (subject) => (await headOf(page, subject).locator('.badge').textContent()).trim();
  const introSubject = header(intro[0], 'Subject').replace(/^\[notmuch\] /, '');
  if ((await badge('Close message file')) !== '5') throw new Error('"Close message file" does not count 5 messages');
  if ((await badge(introSubject)) !== '3') throw new Error(`"${introSubject}" does not count the reply in Sent`);

  // Opened: all unread, so the newest (the user's reply, kept in Sent) is open and the two before
  // it are folded lines.
  await headOf(page, introSubject).click();
  await readerShows(page, header(intro[0], 'Subject'));
  await page.locator('.conv-bar').filter({ hasText: '3 messages' }).waitFor({ timeout: 10000 });
  const lines = page.locator('.reader .conv-line');
  await waitFor(async () => (await lines.count()) === 2, { timeout: 10000, what: 'two folded messages' });
  const openUid = Number(await page.locator('.conv-head.active').getAttribute('data-uid'));
  const conv = await k.call('GetConversation', account.id, 'INBOX', openUid);
  const newest = conv[conv.length - 1];
  const fromOf = (file) => /<([^>]+)>/.exec(header(file, 'From'))[1];
  const shownFrom = () => page.locator('.reader .from-name').getAttribute('title');
  if (newest.folder !== 'Sent' || (await shownFrom()) !== fromOf(introReply)) {
    throw new Error(`open: ${await shownFrom()}; the newest is ${newest.folder}/${newest.uid}`);
  }
  await t.screenshot(page, 'conversation-en');

  // A folded line unfolds in place (the list stays on the inbox); the reply in Sent folds, marked so.
  const [oldest] = intro;
  await lines.first().click();
  await waitFor(async () => (await shownFrom()) === fromOf(oldest), { timeout: 10000, what: 'the oldest message unfolded' });
  await page.locator(`.folder.active[data-folder="INBOX"]`).waitFor({ timeout: 5000 });
  await waitFor(async () => (await lines.count()) === 2, { timeout: 10000, what: 'the other two folded' });
  const where = await page.locator('.reader .conv-line .where').allInnerTexts();
  if (where.length !== 1 || where[0] !== 'in Sent') throw new Error(`folder marks ${JSON.stringify(where)}`);

  // The arrow keys move between conversations, the list keeping the keyboard's place.
  await page.locator('.conv-list').focus();
  const before = await page.locator('.conv-list').getAttribute('aria-activedescendant');
  const [go, back] = Number(before.slice('conv-'.length)) < 2 ? ['ArrowDown', 'ArrowUp'] : ['ArrowUp', 'ArrowDown'];
  await page.keyboard.press(go);
  await waitFor(async () => (await page.locator('.conv-list').getAttribute('aria-activedescendant')) !== before,
    { timeout: 5000, what: 'the cursor on the next conversation' });
  const cursor = await page.locator('.conv-list').getAttribute('aria-activedescendant');
  const cursorSubject = (await page.locator(`#${cursor} .subject`).textContent()).trim();
  await readerShows(page, cursorSubject);
  await page.keyboard.press(back);
  await waitFor(async () => (await page.locator('.conv-list').getAttribute('aria-activedescendant')) === before,
    { timeout: 5000, what: 'the cursor back' });

  // The whole conversation marked read, in the core too.
  await headOf(page, 'Close message file').click();
  await page.locator('.conv-bar').filter({ hasText: '5 messages' }).waitFor({ timeout: 10000 });
  await page.locator('.conv-bar button[data-action="convRead"]').click();
  await waitFor(async () => {
    const uid = Number(await headOf(page, 'Close message file').getAttribute('data-uid'));
    const msgs = await k.call('GetConversation', account.id, 'INBOX', uid);
    return msgs.length === 5 && msgs.every((m) => m.seen);
  }, { timeout: 10000, what: 'every message of the conversation read in the core' });
  await waitFor(async () => !(await headOf(page, 'Close message file').evaluate((e) => e.classList.contains('unread'))),
    { timeout: 5000, what: 'the conversation read in the list' });

  for (const lang of ['ro', 'ja']) {
    const p = await t.open(k, { before: both(inLanguage(lang), threaded) });
    await p.locator('.conv-list .conv-head').first().waitFor({ timeout: 15000 });
    await headOf(p, introSubject).click();
    await p.locator('.conv-bar').waitFor({ timeout: 10000 });
    await t.screenshot(p, `conversation-${lang}`);
    await p.close();
  }
  const narrow = await t.open(k, { before: both(inLanguage('en'), threaded), viewport: { width: 760, height: 800 } });
  await narrow.locator('.conv-list .conv-head').first().waitFor({ timeout: 15000 });
  await headOf(narrow, introSubject).click();
  await narrow.locator('.conv-bar').waitFor({ timeout: 10000 });
  await t.screenshot(narrow, 'conversation-narrow');
  await narrow.close();

  // The whole conversation deleted: from the inbox and from Sent.
  await headOf(page, introSubject).click();
  await page.locator('.conv-bar').filter({ hasText: '3 messages' }).waitFor({ timeout: 10000 });
  await page.locator('.conv-bar button[data-action="convDelete"]').click();
  await waitFor(async () => (await heads.count()) === 2, { timeout: 15000, what: 'two conversations left' });
  await waitFor(async () => (await k.call('FolderCount', account.id, 'INBOX')) === inbox.length - 2
      && (await k.call('FolderCount', account.id, 'Sent')) === 0,
    { timeout: 15000, what: 'the conversation gone from the inbox and Sent' });
});
