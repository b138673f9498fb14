// Adding an account through the dialog on a fresh data directory: the tree shows its empty text,
// a wrong password shows the server's refusal under the form and adds nothing, the right one
// closes the dialog, and the new account's inbox becomes current and fills from the test Dovecot.
// users: web02
// timeout: 150
import { scenario, testenv, waitFor } from './harness.mjs';
import { header, inLanguage, noRomanian, waitRows } from './ui.mjs';

const USER = 'web02';

scenario(async (t) => {
  const files = t.corpus('notmuch-default', [1, 3, 4, 8, 11, 12]);
  await t.fillMailbox(USER, files);
  const k = await t.serve();
  const page = await t.open(k, { before: inLanguage('en') });

  // The empty-tree text in English, and no Romanian word anywhere on the first screen.
  await page.locator('.sidebar .empty').filter({ hasText: 'No accounts. Press “+ Account”.' }).waitFor({ timeout: 5000 });
  if (await page.locator('.account').count()) throw new Error('an account is shown on a fresh data directory');
  await noRomanian(page, 'the first start in English');
  await t.screenshot(page, 'empty');

  await page.click('.tb-add-account');
  const dialog = page.locator('.dialog.add-account');
  await dialog.waitFor();
  // Leaving the address field asks the core for a guess of the empty fields; the test waits for
  // it so that it cannot land in the middle of typing.
  await dialog.locator('input[name="email"]').fill(`${USER}@kestro.test`);
  await dialog.locator('input[name="email"]').press('Tab');
  await waitFor(async () => (await dialog.locator('input[name="imapHost"]').inputValue()) !== '' &&
    (await dialog.locator('input[name="username"]').inputValue()) === `${USER}@kestro.test`,
  { timeout: 15000, what: 'the guessed settings in the form' });
  const fill = async (password) => {
    const fields = {
      name: 'Web Two',
      username: `${USER}@kestro.test`,
      password,
      imapHost: testenv('KESTRO_IMAP_HOST'),
      imapPort: testenv('KESTRO_IMAPS_PORT'),
      smtpHost: testenv('KESTRO_SMTP_HOST'),
      smtpPort: testenv('KESTRO_SUBMISSION_PORT'),
    };
    for (const [name, value] of Object.entries(fields)) await dialog.locator(`input[name="${name}"]`).fill(value);
  };
  await fill('not-the-password');
  await t.screenshot(page, 'dialog');
  await dialog.locator('button.primary').click();

  // The core tests the login before saving: the refusal comes back under the form.
  const errorLine = dialog.locator('.error-line');
  const error = await waitFor(async () => {
    const text = (await errorLine.textContent()).trim();
    return text && !(await dialog.locator('button.primary').isDisabled()) && text;
  }, { timeout: 30000, what: 'the connection error under the form' });
  if (!error.startsWith('Connection failed: ') || !/authenticat/i.test(error)) {
    throw new Error(`unexpected error line: ${JSON.stringify(error)}`);
  }
  await t.screenshot(page, 'dialog-refused');
  const accounts = await k.call('ListAccounts');
  if ((accounts ?? []).length) throw new Error(`a refused account was stored: ${JSON.stringify(accounts)}`);
  if (await page.locator('.account').count()) throw new Error('a refused account appeared in the tree');

  await dialog.locator('input[name="password"]').fill(`${USER}-pw`);
  await dialog.locator('button.primary').click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });

  const stored = await k.call('ListAccounts');
  if (stored?.length !== 1 || stored[0].email !== `${USER}@kestro.test`) throw new Error(`stored accounts: ${JSON.stringify(stored)}`);
  const id = stored[0].id;
  await page.locator(`.account[data-account="${id}"]`).filter({ hasText: 'Web Two' }).waitFor({ timeout: 10000 });
  await page.locator(`.folder.active[data-account="${id}"][data-folder="INBOX"]`).waitFor({ timeout: 20000 });
  if (await page.locator('.sidebar .empty').count()) throw new Error('the empty-tree text stayed after adding an account');

  // Adding synchronises the account: the corpus arrives in the list without a reload.
  const rows = await waitRows(page, files.length, `the ${files.length} corpus messages in the list`);
  const want = files.map((f) => header(f, 'Subject')).sort();
  const have = rows.map((r) => r.subject).sort();
  if (JSON.stringify(want) !== JSON.stringify(have)) throw new Error(`list subjects ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
  if (!rows.every((r) => r.unread)) throw new Error('fresh messages are not shown unread');
  // The footer's figures come from a call of their own, a moment after the list.
  let footer = '';
  await waitFor(async () => {
    footer = (await page.locator('.footer').textContent()).replace(/\s+/g, ' ');
    return footer.includes(`${USER}@kestro.test`) && footer.includes(`${files.length} messages`);
  }, { timeout: 10000, what: "the footer's figures for the new account" }).catch((e) => {
    throw new Error(`${e.message}; footer: ${footer}`);
  });
  await t.screenshot(page, 'added');
});
