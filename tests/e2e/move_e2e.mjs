// Deleting and moving messages with the mouse, checked in the list and in the core: the row's
// delete button sends a message to Trash, the context menu's "Move to" brings it back to the
// inbox, and dragging a row onto another folder moves it there (onto its own folder: nothing).
// users: web06
// timeout: 150
import { scenario, waitFor } from './harness.mjs';
import { both, header, inLanguage, recordCalls, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web06';

scenario(async (t) => {
  const files = t.corpus('notmuch-default', [1, 3, 4, 8, 11]);
  const [projectsFile] = t.corpus('notmuch-default', [12]);
  await t.fillMailbox(USER, files);
  await t.fillMailbox(USER, [projectsFile], { folder: 'Projects' });
  await t.fillMailbox(USER, [], { folder: 'Trash' });
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: files.length });
  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  await waitRows(page, files.length);

  const subjects = async (folder) => ((await k.call('ListMessagesRange', account.id, folder, 0, 50)).items ?? []).map((m) => m.subject).sort();
  const inCore = (folder, want, what) => waitFor(async () => JSON.stringify(await subjects(folder)) === JSON.stringify([...want].sort()),
    { timeout: 15000, what: `${what}: ${folder} in the core holds ${JSON.stringify(want)}` });
  const row = (subject) => page.locator('.msglist-scroll .msg-row', { hasText: subject });
  const selectFolder = async (name, n) => {
    await page.click(`.folder[data-account="${account.id}"][data-folder="${name}"]`);
    await page.locator(`.folder.active[data-folder="${name}"]`).waitFor({ timeout: 5000 });
    return waitRows(page, n, `${n} rows in ${name}`);
  };
  const all = files.map((f) => header(f, 'Subject'));
  const [victim, dragged] = [all[1], all[3]];

  // The row's own delete button: the message leaves the list and lands in Trash.
  await row(victim).hover();
  await page.locator('.msglist-scroll .row-actions .del').click();
  await waitRows(page, files.length - 1, 'the list without the deleted message');
  if (await row(victim).count()) throw new Error('the deleted message is still listed');
  await inCore('INBOX', all.filter((s) => s !== victim), 'after delete');
  // Selecting Trash synchronises it: the message is there, in the list and in the core.
  const trashRows = await selectFolder('Trash', 1);
  if (trashRows[0].subject !== victim) throw new Error(`Trash shows ${trashRows[0].subject}`);
  await inCore('Trash', [victim], 'after delete');

  // Back through the context menu: Move to ▸ Inbox.
  await row(victim).click({ button: 'right' });
  const menu = page.locator('.menu');
  await menu.locator('.item.has-sub').hover();
  await menu.locator('.sub .item', { hasText: /^\s*Inbox\s*$/ }).click();
  await waitRows(page, 0, 'an empty Trash');
  await inCore('INBOX', all, 'after moving back');
  await selectFolder('INBOX', files.length);
  await row(victim).waitFor({ timeout: 5000 });
  await t.screenshot(page, 'moved-back');

  // Dragging a row onto its own folder does nothing; onto Projects moves it.
  const moves = () => calls.filter((c) => /^Move/.test(c.method));
  await row(dragged).dragTo(page.locator(`.folder[data-account="${account.id}"][data-folder="INBOX"]`));
  await page.waitForTimeout(500);
  if (moves().length !== 1 || (await page.locator('.msglist-scroll .msg-row').count()) !== files.length) {
    throw new Error(`dropping onto its own folder moved something: ${JSON.stringify(moves())}`);
  }
  await row(dragged).dragTo(page.locator(`.folder[data-account="${account.id}"][data-folder="Projects"]`));
  await waitRows(page, files.length - 1, 'the list without the dragged message');
  const last = moves().at(-1);
  if (moves().length !== 2 || last.method !== 'MoveMessage' || last.args[2] !== 'Projects') throw new Error(`move calls: ${JSON.stringify(moves())}`);
  await inCore('INBOX', all.filter((s) => s !== dragged), 'after the drag');
  const projectRows = await selectFolder('Projects', 2);
  if (!projectRows.some((r) => r.subject === dragged)) throw new Error(`Projects shows ${JSON.stringify(projectRows)}`);
  await inCore('Projects', [header(projectsFile, 'Subject'), dragged], 'after the drag');
  await t.screenshot(page, 'dragged');
});
