// Moving the data directory from the browser, where there is no folder dialog: the account
// menu's item asks for a typed path (starting at the current one), refuses blank and relative
// paths, shows the core's refusal as the result's error, then moves the data. After a restart
// `kestro serve` works in the new place: the account and its mail are there.
// users: web19
// timeout: 180
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { scenario, waitFor } from './harness.mjs';
import { inLanguage, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web19';

scenario(async (t) => {
  const files = t.corpus('notmuch-default', 4);
  await t.fillMailbox(USER, files);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: files.length });
  const before = await k.call('CurrentDataDir');
  if (before !== k.dataDir) throw new Error(`data directory ${before}, expected ${k.dataDir}`);

  const openPathDialog = async (p) => {
    await p.locator(`.account[data-account="${account.id}"]`).click({ button: 'right' });
    await p.locator('.menu .item').nth(3).click(); // ✒️ ⚙️ ➕ 📂
    const d = p.locator('.dialog.data-dir-path');
    await d.waitFor({ timeout: 5000 });
    await waitFor(async () => (await d.locator('input[name=path]').inputValue()) === before, { timeout: 5000, what: 'the current folder filled in' });
    return d;
  };

  // The typed-path dialog in Romanian and Japanese, with its error line.
  for (const lang of ['ro', 'ja']) {
    const p = await t.open(k, { before: inLanguage(lang) });
    await waitRows(p, files.length);
    const d = await openPathDialog(p);
    await t.screenshot(p, `datadir-path-${lang}`);
    await d.locator('input[name=path]').fill('Documente/Kestro');
    await d.locator('input[name=path]').press('Enter');
    await waitFor(async () => (await d.locator('.error-line').innerText()) !== '', { timeout: 3000, what: `the relative-path error (${lang})` });
    await t.screenshot(p, `datadir-path-error-${lang}`);
    await p.close();
  }

  const page = await t.open(k, { before: inLanguage('en') });
  await waitRows(page, files.length);
  let d = await openPathDialog(page);
  const error = () => d.locator('.error-line').innerText();
  await d.locator('input[name=path]').fill('   ');
  await d.locator('button.primary').click();
  await waitFor(async () => (await error()) === 'Enter the path of a folder.', { timeout: 3000, what: 'the empty-path error' });
  await d.locator('input[name=path]').fill('moved/here');
  await d.locator('button.primary').click();
  await waitFor(async () => (await error()) === 'Enter a full (absolute) path, for example /home/ana/Mail.', { timeout: 3000, what: 'the relative-path error' });
  await t.screenshot(page, 'datadir-path-error-en');

  // Into the current data directory itself: the core refuses, the result dialog says why.
  await d.locator('input[name=path]').fill(join(before, 'inside'));
  await d.locator('button.primary').click();
  const result = page.locator('.dialog.data-dir');
  await result.waitFor({ timeout: 15000 });
  const refused = await result.locator('.path').innerText();
  // The core's refusal in the interface's words, with the path it names.
  if (!refused.startsWith('Error: The chosen folder is the current data folder or lies inside it: ') || !refused.includes(join(before, 'inside')))
    throw new Error(`refusal shown: ${refused}`);
  await t.screenshot(page, 'datadir-refused-en');
  await result.locator('button.primary').click();
  await result.waitFor({ state: 'detached', timeout: 5000 });
  if ((await k.call('CurrentDataDir')) !== before) throw new Error('a refused move changed the data directory');

  // A real move: the result names the new place, which the core reports at once.
  const target = join(k.work, 'usb stick');
  d = await openPathDialog(page);
  await d.locator('input[name=path]').fill(` ${target} `);
  await d.locator('button.primary').click();
  await result.waitFor({ timeout: 30000 });
  const moved = join(target, 'Kestro');
  if ((await result.locator('.path').innerText()) !== moved) throw new Error(`result shows ${await result.locator('.path').innerText()}`);
  await t.screenshot(page, 'datadir-moved-en');
  await result.locator('button.primary').click();
  if ((await k.call('CurrentDataDir')) !== moved) throw new Error('CurrentDataDir does not report the new place');
  for (const f of ['kv.db', 'messages.db', join('accounts', account.id, 'INBOX')]) {
    if (!existsSync(join(moved, f))) throw new Error(`${f} was not copied to ${moved}`);
  }
  await page.close();

  // Restarted, the program works in the new place: its boot log is written there, and the
  // account and its messages are found there.
  await k.restart();
  if (k.dataDir !== moved) throw new Error(`after the restart the data directory is ${k.dataDir}`);
  // The copied boot log of the first run was replaced by this run's.
  await k.waitBootLog('startup begin');
  if (k.bootLog().includes('FE: ')) throw new Error(`the boot log in the new place is not this run's:\n${k.bootLog()}`);
  const again = await t.open(k, { before: inLanguage('en') });
  await k.waitBootLog('FE: loadAccounts done');
  const rows = await waitRows(again, files.length, 'the moved messages after the restart');
  await again.locator(`.account[data-account="${account.id}"]`).waitFor({ timeout: 5000 });
  const accounts = await k.call('ListAccounts');
  if (accounts.length !== 1 || accounts[0].email !== `${USER}@kestro.test`) throw new Error(`accounts after the restart: ${JSON.stringify(accounts)}`);
  if ((await k.call('FolderCount', account.id, 'INBOX')) !== files.length) throw new Error('message count after the restart');
  await again.locator('.msglist-scroll .msg-row').first().click();
  await again.locator('.reader-subject', { hasText: rows[0].subject }).waitFor({ timeout: 10000 });
  await t.screenshot(again, 'datadir-after-restart');
});
