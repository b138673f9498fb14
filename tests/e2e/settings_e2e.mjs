// The settings dialog (interval stored by the core, notification switch and its hints as Chromium
// answers the permission), the signature dialog (saved and shown again) and the contacts panel
// (empty, reloaded when contacts are added while it is open, a contact added, edited and deleted
// in it, filtered, a new message to the pick).
// The menu items come from the native menu, which the browser front does not draw: the debug
// method DebugMenuItem sends their events. Screens in Romanian, English and Japanese.
// users: web18
// timeout: 180
import { scenario, waitFor } from './harness.mjs';
import { inLanguage, syncedAccount } from './ui.mjs';

const USER = 'web18';

scenario(async (t) => {
  await t.fillMailbox(USER, [{ data: 'From: a@b.example\r\nSubject: one\r\nMessage-ID: <s1@kestro.test>\r\n\r\nbody\r\n' }]);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: 1 });
  const page = await t.open(k, { before: inLanguage('en') });
  const menu = (key) => k.call('DebugMenuItem', key);

  // ---- settings ----
  const settings = page.locator('.dialog.settings');
  const interval = settings.locator('select[name=interval]');
  const openSettings = async (p = page) => {
    await menu('settingsItem');
    await p.locator('.dialog.settings').waitFor({ timeout: 5000 });
  };
  const shownInterval = async () => {
    // The dialog reads the interval when it opens: wait for the core's value to be shown.
    const want = String(await k.call('GetSyncInterval'));
    await waitFor(async () => (await interval.inputValue()) === want, { timeout: 5000, what: `interval ${want} shown` });
    return interval.locator('option:checked').innerText();
  };
  await openSettings();
  await shownInterval();
  await interval.selectOption('0');
  await settings.locator('.saved', { hasText: '✓ Saved' }).waitFor({ timeout: 5000 });
  if ((await k.call('GetSyncInterval')) !== 0) throw new Error('interval 0 not stored');
  await t.screenshot(page, 'settings-saved-en');
  await settings.locator('button.close').click();
  await settings.waitFor({ state: 'detached', timeout: 5000 });
  await openSettings();
  if ((await shownInterval()) !== 'Manual (push only)') throw new Error('manual interval not shown on reopening');
  await interval.selectOption('15');
  await waitFor(async () => (await k.call('GetSyncInterval')) === 15, { timeout: 5000, what: 'interval 15 stored' });
  await settings.locator('button.primary', { hasText: 'Done' }).click();
  await openSettings();
  if ((await shownInterval()) !== 'Every 15 min') throw new Error('interval 15 not shown on reopening');

  // Notifications: the permission is still undecided, so switching on asks Chromium, which
  // answers without a prompt when headless; the hint follows its answer.
  const hint = settings.locator('.notify-hint');
  if ((await hint.innerText()) !== 'Shows a notification when new mail arrives in the Inbox.') throw new Error(`hint before: ${await hint.innerText()}`);
  await settings.locator('input[name=notify]').click();
  const answer = await waitFor(() => page.evaluate(() => (Notification.permission === 'default' ? '' : Notification.permission)),
    { timeout: 5000, what: 'a notification permission answer' });
  const expected = answer === 'denied'
    ? 'Notifications are blocked. Allow them for Kestro in your system notification settings.'
    : 'Shows a notification when new mail arrives in the Inbox.';
  await settings.locator('.notify-hint', { hasText: expected }).waitFor({ timeout: 5000 });
  if ((await page.evaluate(() => localStorage.getItem('kestro.notify'))) !== '1') throw new Error('kestro.notify not stored as 1');
  t.log(`Chromium answered the notification permission with "${answer}"`);
  await t.screenshot(page, `settings-notify-${answer}-en`);
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached', timeout: 5000 });

  // ---- signature ----
  const openSignature = async (p = page) => {
    await p.locator(`.account[data-account="${account.id}"]`).click({ button: 'right' });
    await p.locator('.menu .item').nth(0).click(); // ✒️ signature first
    await p.locator('.dialog.signature').waitFor({ timeout: 5000 });
    // Editable once the stored signature is in.
    await p.locator('.dialog.signature .rich-editor .area[contenteditable="true"]').waitFor({ timeout: 5000 });
  };
  const sig = page.locator('.dialog.signature');
  await openSignature();
  if ((await sig.locator('h2').innerText()) !== `Signature — ${USER}`) throw new Error(`signature title: ${await sig.locator('h2').innerText()}`);
  if (!(await sig.locator('input[name=enabled]').isChecked())) throw new Error('a never-saved signature opens switched off');
  await t.screenshot(page, 'signature-new-en');
  await sig.locator('.rich-editor .area').click();
  await page.keyboard.type('Ana Pop');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Kestro QA · +40 700 000 000');
  await sig.locator('button.primary', { hasText: 'Save' }).click();
  await sig.waitFor({ state: 'detached', timeout: 5000 });
  let stored = await k.call('GetSignature', account.id);
  if (!stored.enabled || !stored.html.includes('Ana Pop') || !stored.html.includes('Kestro QA')) throw new Error(`stored signature: ${JSON.stringify(stored)}`);
  await openSignature();
  const again = await sig.locator('.rich-editor .area').innerText();
  if (!again.includes('Ana Pop') || !again.includes('Kestro QA')) throw new Error(`signature shown again: ${again}`);
  await sig.locator('input[name=enabled]').click();
  await sig.locator('button.primary').click();
  await sig.waitFor({ state: 'detached', timeout: 5000 });
  stored = await k.call('GetSignature', account.id);
  if (stored.enabled || !stored.html.includes('Ana Pop')) throw new Error(`signature after switching off: ${JSON.stringify(stored)}`);
  await openSignature();
  if (await sig.locator('input[name=enabled]').isChecked()) throw new Error('the switch shows on after saving it off');
  await t.screenshot(page, 'signature-saved-en');
  await sig.locator('button.btn', { hasText: 'Cancel' }).click();
  await sig.waitFor({ state: 'detached', timeout: 5000 });

  // ---- contacts ----
  const contacts = page.locator('.dialog.contacts');
  await menu('contacts');
  await contacts.locator('.state.empty', { hasText: 'No contacts.' }).waitFor({ timeout: 10000 });
  await t.screenshot(page, 'contacts-empty-en');
  // Added while the panel is open: the core says the contacts changed and the list reloads.
  await k.call('AddContact', 'Ana Pop', 'ana@firma.ro');
  await k.call('AddContact', 'Bogdan Ionescu-Marinescu de la Departamentul de Vânzări Internaționale', 'bogdan.ionescu-marinescu.vanzari.internationale@exemplu-companie-foarte-lunga.ro');
  await k.call('AddContact', '', 'noreply@shop.example');
  await waitFor(async () => (await contacts.locator('.contact').count()) === 3, { timeout: 10000, what: 'three contacts after contacts:changed' });
  await t.screenshot(page, 'contacts-en');
  // Added, edited and deleted in the panel itself; the contacts folder follows.
  await contacts.locator('.add').click();
  await contacts.locator('.contact-form [name=name]').fill('Carla Ene');
  await contacts.locator('.contact-form [name=email]').fill('carla@ene.ro');
  await t.screenshot(page, 'contacts-add-en');
  await contacts.locator('.contact-form .save').click();
  await waitFor(async () => (await contacts.locator('.contact').count()) === 4, { timeout: 10000, what: 'the added contact listed' });
  await contacts.locator('.contact', { hasText: 'noreply@shop.example' }).locator('.edit').click();
  await contacts.locator('.contact-form [name=name]').fill('Shop notices');
  await contacts.locator('.contact-form [name=email]').press('Enter');
  await waitFor(async () => (await contacts.locator('.contact .name').allInnerTexts()).includes('Shop notices'), { timeout: 10000, what: 'the edited name' });
  await contacts.locator('.contact', { hasText: 'carla@ene.ro' }).locator('.delete').click();
  await t.screenshot(page, 'contacts-delete-en');
  await contacts.locator('.contact.asking .confirm-delete').click();
  await waitFor(async () => (await contacts.locator('.contact').count()) === 3, { timeout: 10000, what: 'three contacts after the delete' });
  const names = (await k.call('ListContacts')).map((c) => c.name);
  if (names.includes('Carla Ene') || !names.includes('Shop notices')) throw new Error(`the core lists ${JSON.stringify(names)}`);
  await contacts.locator('input[name=filter]').fill('  SHOP.EX ');
  await waitFor(async () => (await contacts.locator('.contact').count()) === 1, { timeout: 3000, what: 'one contact after filtering' });
  if ((await contacts.locator('.contact .address').innerText()) !== 'noreply@shop.example') throw new Error('the filter kept the wrong contact');
  await contacts.locator('input[name=filter]').fill('nimeni');
  await contacts.locator('.state.empty').waitFor({ timeout: 3000 });
  await contacts.locator('input[name=filter]').fill('ana pop');
  await contacts.locator('.contact .write').click();
  await contacts.waitFor({ state: 'detached', timeout: 5000 });
  await waitFor(async () => (await page.locator('[name="to"]').inputValue().catch(() => '')) === 'ana@firma.ro',
    { timeout: 5000, what: 'a new message to ana@firma.ro' });
  await t.screenshot(page, 'contacts-compose');

  // ---- the same screens in Romanian and Japanese (menu events reach every open page, so the
  // English page is left alone from here on) ----
  for (const lang of ['ro', 'ja']) {
    const p = await t.open(k, {
      before: async (pg) => {
        await inLanguage(lang)(pg);
        // Japanese with the permission granted beforehand: the stored switch shows on, usual hint.
        if (lang === 'ja') {
          await pg.context().grantPermissions(['notifications'], { origin: k.origin });
          await pg.addInitScript(() => localStorage.setItem('kestro.notify', '1'));
        }
      },
    });
    await openSettings(p);
    const st = p.locator('.dialog.settings');
    await waitFor(async () => (await st.locator('select[name=interval]').inputValue()) === '15', { timeout: 5000, what: `interval 15 (${lang})` });
    if (lang === 'ja') {
      if ((await p.evaluate(() => Notification.permission)) !== 'granted') throw new Error('permission not granted in the Japanese page');
      if (!(await st.locator('input[name=notify]').isChecked())) throw new Error('the stored switch is not shown on');
      const h = await st.locator('.notify-hint').innerText();
      if (h !== '受信トレイに新着メールが届くと通知を表示します。') throw new Error(`hint with the permission granted: ${h}`);
    }
    await t.screenshot(p, `settings-${lang}`);
    await p.keyboard.press('Escape');
    await st.waitFor({ state: 'detached', timeout: 5000 });

    await openSignature(p);
    await t.screenshot(p, `signature-saved-${lang}`);
    await p.keyboard.press('Escape');
    await p.locator('.dialog.signature').waitFor({ state: 'detached', timeout: 5000 });

    await menu('contacts');
    const c = p.locator('.dialog.contacts');
    await waitFor(async () => (await c.locator('.contact').count()) === 3, { timeout: 5000, what: `three contacts (${lang})` });
    if (await c.evaluate((el) => el.scrollWidth > el.clientWidth + 1)) throw new Error(`the contacts panel scrolls sideways (${lang})`);
    await t.screenshot(p, `contacts-${lang}`);
    await p.close();
  }
});
