// The account dialogs as a user meets them, in Japanese, Romanian and English: adding an account
// without the required fields, a new folder (blank name refused, a long name created on the
// server, an existing name refused by the server), and deleting the account after a cancelled
// first try.
// users: web20
// timeout: 150
import { scenario, waitFor } from './harness.mjs';
import { inLanguage, syncedAccount } from './ui.mjs';

const USER = 'web20';
const LONG = 'Proiecte 2025 — clienți internaționali și parteneri strategici din Europa de Est';

scenario(async (t) => {
  await t.dropFolders(USER, [LONG]);
  await t.fillMailbox(USER, [{ data: 'From: a@b.example\r\nSubject: one\r\nMessage-ID: <ad1@kestro.test>\r\n\r\nbody\r\n' }]);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: 1 });
  const accountMenu = async (p, nth) => {
    await p.locator(`.account[data-account="${account.id}"]`).click({ button: 'right' });
    await p.locator('.menu .item').nth(nth).click(); // ✒️ ⚙️ ➕ 📂 🗑️
  };

  // Japanese: the add-account dialog refuses an empty form; a new folder with a long name.
  const ja = await t.open(k, { before: inLanguage('ja') });
  await ja.locator('.toolbar button.primary').last().click();
  const add = ja.locator('.dialog.add-account');
  await add.waitFor({ timeout: 5000 });
  await add.locator('button.provider[data-key="gmail"]').click();
  await add.locator('button[type=submit]').click();
  await waitFor(async () => (await add.locator('.error-line').innerText()) !== '', { timeout: 3000, what: 'the required-fields error' });
  await t.screenshot(ja, 'add-account-error-ja');
  await ja.keyboard.press('Escape');
  await add.waitFor({ state: 'detached', timeout: 5000 });

  await accountMenu(ja, 2);
  const nf = ja.locator('.dialog.new-folder');
  await nf.locator('input[name=name]').press('Enter');
  await waitFor(async () => (await nf.locator('.error-line').innerText()) === '名前を入力してください。', { timeout: 3000, what: 'the blank-name error' });
  await t.screenshot(ja, 'new-folder-error-ja');
  await nf.locator('input[name=name]').fill(LONG);
  await nf.locator('input[name=name]').press('Enter');
  await nf.waitFor({ state: 'detached', timeout: 15000 });
  await ja.locator(`.folder[data-account="${account.id}"][data-folder="${LONG}"]`).waitFor({ timeout: 10000 });
  await t.screenshot(ja, 'new-folder-created-ja');
  await ja.close();

  // Romanian: a name the server already has is refused with the server's reason.
  const ro = await t.open(k, { before: inLanguage('ro') });
  await accountMenu(ro, 2);
  const nfRo = ro.locator('.dialog.new-folder');
  await nfRo.locator('input[name=name]').fill(LONG);
  await nfRo.locator('button.primary').click();
  await waitFor(async () => (await nfRo.locator('.error-line').innerText()) !== '', { timeout: 15000, what: 'the server refusing an existing folder' });
  const refusal = await nfRo.locator('.error-line').innerText();
  if (!/already exists/i.test(refusal)) throw new Error(`existing folder refused with: ${refusal}`);
  await t.screenshot(ro, 'new-folder-refused-ro');
  await nfRo.locator('button.btn').click();
  await ro.close();

  // English: delete, cancelled once, then confirmed.
  const en = await t.open(k, { before: inLanguage('en') });
  await accountMenu(en, 4);
  const del = en.locator('.dialog.delete-account');
  await del.waitFor({ timeout: 5000 });
  const body = await del.locator('.body').innerText();
  if (!body.includes(`Delete account ${USER}?`)) throw new Error(`confirmation text: ${body}`);
  await t.screenshot(en, 'delete-account-en');
  await del.locator('button.btn').click();
  await del.waitFor({ state: 'detached', timeout: 5000 });
  if ((await k.call('ListAccounts')).length !== 1) throw new Error('cancelling deleted the account');
  await accountMenu(en, 4);
  await del.locator('button.danger').click();
  await en.locator('.sidebar .empty').waitFor({ timeout: 10000 });
  if (((await k.call('ListAccounts')) ?? []).length !== 0) throw new Error('the account is still there');
  await t.screenshot(en, 'deleted-en');
});
