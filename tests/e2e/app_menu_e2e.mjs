// The browser front's application menu (the desktop window has the native menu bar instead): the
// toolbar's ☰ button opens it from the pointer and from the keyboard (Enter, Space, arrows,
// Escape back to the button); without an account the account items are disabled; Settings,
// Contacts, Offline and Rules do what the native menu's events do; Rules opens the current
// account's rules. Screens of the open menu at 1024 pixels in Romanian, English and Japanese.
// users: web23 web24
// timeout: 180
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scenario, sourceDir, waitFor } from './harness.mjs';
import { inLanguage, syncedAccount } from './ui.mjs';

const VIEWPORT = { width: 1024, height: 768 };
const ALL = ['compose', 'newfolder', 'sync', 'contacts', 'offline', 'settings', 'signature', 'rules', 'datadir', 'delete', 'about'];
const ACCOUNT_ITEMS = ['compose', 'newfolder', 'sync', 'signature', 'rules', 'delete'];

/** A text of a language's catalogue, read from its source. */
function text(lang, key) {
  const src = readFileSync(join(sourceDir, 'frontend', 'src', 'lib', 'i18n', 'catalog', `${lang}.ts`), 'utf8');
  const m = new RegExp(`'${key.replace(/\./g, '\\.')}':\\s*'((?:[^'\\\\]|\\\\.)*)'`).exec(src);
  if (!m) throw new Error(`${key} is missing from the ${lang} catalogue`);
  return m[1].replace(/\\(.)/g, '$1');
}

const message = (n) => `From: a@b.example\r\nSubject: menu ${n}\r\nMessage-ID: <menu${n}@kestro.test>\r\n\r\nbody\r\n`;

/** The open menu's items: id, label, disabled. */
function menuItems(page) {
  return page.$$eval('.menu > button.item', (els) => els.map((e) => ({
    id: e.dataset.id, label: e.querySelector('.label').textContent, disabled: e.disabled,
  })));
}

async function openMenu(page) {
  await page.click('.tb-menu');
  await page.locator('.menu').waitFor({ timeout: 5000 });
  // Shown once measured and placed.
  await waitFor(() => page.$eval('.menu', (m) => getComputedStyle(m).visibility === 'visible'), { timeout: 5000, what: 'the menu placed' });
}

async function pick(page, id) {
  await openMenu(page);
  await page.click(`.menu > button.item[data-id="${id}"]`);
  await page.locator('.menu').waitFor({ state: 'detached', timeout: 5000 });
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.dataset.id ?? document.activeElement?.className ?? '');

scenario(async (t) => {
  await t.fillMailbox('web23', [{ data: message(1) }]);
  await t.fillMailbox('web24', [{ data: message(2) }]);
  const k = await t.serve();

  // ---- no account yet ----
  const page = await t.open(k, { before: inLanguage('en'), viewport: VIEWPORT });
  const button = page.locator('.tb-menu');
  if ((await button.getAttribute('aria-label')) !== 'Menu' || (await button.getAttribute('title')) !== 'Menu') throw new Error('the menu button has no name "Menu"');
  await openMenu(page);
  let items = await menuItems(page);
  if (JSON.stringify(items.map((i) => i.id)) !== JSON.stringify(ALL)) throw new Error(`menu items: ${items.map((i) => i.id)}`);
  const disabled = items.filter((i) => i.disabled).map((i) => i.id);
  if (JSON.stringify(disabled) !== JSON.stringify(ACCOUNT_ITEMS)) throw new Error(`disabled without an account: ${disabled}`);
  if (await page.locator('.menu .divider').count() !== 6) throw new Error('the menu is not grouped as the native one');
  await t.screenshot(page, 'menu-no-account-en');
  // A disabled item does nothing and leaves the menu open.
  await page.click('.menu > button.item[data-id="rules"]', { force: true });
  if (await page.locator('.dialog').count() !== 0 || await page.locator('.menu').count() !== 1) throw new Error('a disabled item acted');
  await page.keyboard.press('Escape');
  await page.locator('.menu').waitFor({ state: 'detached', timeout: 5000 });

  // Keyboard: Enter opens with the first enabled item focused, arrows move, Escape returns to the button.
  await button.focus();
  await page.keyboard.press('Enter');
  await page.locator('.menu').waitFor({ timeout: 5000 });
  await waitFor(async () => (await focusedId(page)) === 'contacts', { timeout: 5000, what: 'the first enabled item focused' });
  if ((await button.getAttribute('aria-expanded')) !== 'true') throw new Error('aria-expanded not set while open');
  await page.keyboard.press('ArrowDown');
  if ((await focusedId(page)) !== 'offline') throw new Error(`ArrowDown focused ${await focusedId(page)}`);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  if ((await focusedId(page)) !== 'about') throw new Error(`ArrowUp from the first item focused ${await focusedId(page)}, not the last`);
  await page.keyboard.press('Escape');
  await page.locator('.menu').waitFor({ state: 'detached', timeout: 5000 });
  if (!(await button.evaluate((b) => b === document.activeElement))) throw new Error('Escape did not give the focus back to the button');
  await page.keyboard.press('Space');
  await page.locator('.menu').waitFor({ timeout: 5000 });
  await waitFor(async () => (await focusedId(page)) === 'contacts', { timeout: 5000, what: 'Space opens the menu too' });
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter'); // settings
  await page.locator('.dialog.settings').waitFor({ timeout: 5000 });
  await page.keyboard.press('Escape');
  await page.locator('.dialog.settings').waitFor({ state: 'detached', timeout: 5000 });

  // ---- settings, contacts, about ----
  await pick(page, 'settings');
  await page.locator('.dialog.settings select[name=interval]').waitFor({ timeout: 5000 });
  await page.keyboard.press('Escape');
  await page.locator('.dialog.settings').waitFor({ state: 'detached', timeout: 5000 });
  await pick(page, 'contacts');
  await page.locator('.dialog.contacts .state.empty').waitFor({ timeout: 10000 });
  await page.locator('.dialog.contacts .dialog-buttons button').click();
  await page.locator('.dialog.contacts').waitFor({ state: 'detached', timeout: 5000 });
  await pick(page, 'about');
  const about = (await page.locator('.dialog.about').innerText()).trim();
  if (!about.includes('Kestro — desktop email client')) throw new Error(`about box: ${about}`);
  await page.keyboard.press('Escape');
  await page.locator('.dialog.about').waitFor({ state: 'detached', timeout: 5000 });

  // ---- offline and back ----
  const net = async () => ({
    status: (await page.locator('.footer .status').innerText()).trim(),
    net: (await page.locator('.footer .net').innerText()).trim(),
    core: await k.call('IsOffline'),
  });
  const expectNet = async (want, what) => {
    let have;
    await waitFor(async () => JSON.stringify(have = await net()) === JSON.stringify(want), { timeout: 5000, what: `${what}: ${JSON.stringify(want)}` })
      .catch(() => { throw new Error(`${what}: ${JSON.stringify(have)}, want ${JSON.stringify(want)}`); });
  };
  await expectNet({ status: 'Ready', net: '🌐 Online', core: false }, 'online at start');
  await pick(page, 'offline');
  await expectNet({ status: 'Offline mode — local view', net: '✈️ Offline', core: true }, 'after the offline item');
  await openMenu(page);
  if ((await page.locator('.menu > button.item[data-id="offline"] .icon').innerText()) !== '🌐') throw new Error('the offline item does not offer going online');
  await page.keyboard.press('Escape');
  await pick(page, 'offline');
  await expectNet({ status: 'Ready', net: '🌐 Online', core: false }, 'after the item again');

  // ---- two accounts: the rules of the current one ----
  const a23 = await syncedAccount(k, 'web23', { expect: 1 });
  const a24 = await syncedAccount(k, 'web24', { expect: 1 });
  const VALUE = 'only-for-web24@example.org';
  await k.call('SaveRule', a24.id, { id: '', name: '', field: 'from', op: 'contains', enabled: true, action: 'markRead', moveTo: '', value: VALUE });
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await page.click(`.account[data-account="${a24.id}"]`);
  // Choosing an account synchronises it; Sync now is disabled meanwhile, as the toolbar's button.
  await waitFor(() => page.locator('.tb-sync').isEnabled(), { timeout: 20000, what: 'the switch-over sync done' });
  // The folder's own sync may start just after the account's: nothing stays disabled once it ends.
  await waitFor(async () => {
    await openMenu(page);
    items = await menuItems(page);
    if (!items.some((i) => i.disabled)) return true;
    await page.keyboard.press('Escape');
    return false;
  }, { timeout: 20000, what: 'nothing disabled in the menu with an account' });
  await t.screenshot(page, 'menu-en');
  await page.keyboard.press('Escape');
  await pick(page, 'rules');
  const rules = page.locator('.dialog.rules');
  await waitFor(async () => (await rules.locator('.rule').count()) === 1, { timeout: 5000, what: "web24's one rule" });
  if (!(await rules.locator('.rule .value').innerText()).includes(VALUE)) throw new Error('the rules dialog shows another account');
  await page.keyboard.press('Escape');
  await page.click(`.account[data-account="${a23.id}"]`);
  await pick(page, 'rules');
  await rules.locator('.empty').waitFor({ timeout: 5000 });
  if (await rules.locator('.rule').count() !== 0) throw new Error("web23's rules show web24's rule");
  await page.keyboard.press('Escape');

  // ---- the catalogue's labels, in Romanian and Japanese ----
  const labels = (lang) => [
    text(lang, 'compose.new'), text(lang, 'amenu.newFolder'), text(lang, 'nm.syncNow'), text(lang, 'contacts.button'),
    text(lang, 'tb.offlineTitle'), text(lang, 'settings.title') + '…', text(lang, 'amenu.signature'), text(lang, 'amenu.rules'),
    text(lang, 'amenu.dataDir'), text(lang, 'amenu.delete'), text(lang, 'nm.about'),
  ];
  for (const lang of ['ro', 'ja']) {
    const p = await t.open(k, { before: inLanguage(lang), viewport: VIEWPORT });
    if ((await p.locator('.tb-menu').getAttribute('aria-label')) !== text(lang, 'tb.menu')) throw new Error(`${lang}: menu button name`);
    await openMenu(p);
    const shown = (await menuItems(p)).map((i) => i.label);
    if (JSON.stringify(shown) !== JSON.stringify(labels(lang))) throw new Error(`${lang} labels: ${JSON.stringify(shown)}`);
    // Fully inside the window, and no label cut.
    const cut = await p.$$eval('.menu > button.item .label', (els) => els.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    const box = await p.locator('.menu').boundingBox();
    if (cut.length || box.x < 0 || box.x + box.width > VIEWPORT.width || box.y + box.height > VIEWPORT.height) throw new Error(`${lang}: menu cut ${JSON.stringify({ cut, box })}`);
    await t.screenshot(p, `menu-${lang}`);
  }
});
