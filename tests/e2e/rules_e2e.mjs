// Mail rules through the interface against the real server: a rule made from a search (the
// results bar's button), the form's validation, a second rule typed by hand, "Run now" moving and
// flagging the messages on the server, then disabling and deleting rules. The dialog is looked at
// empty, with errors and with long values in Romanian, English and Japanese.
// users: web17
// timeout: 180
import { scenario, waitFor } from './harness.mjs';
import { inLanguage, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web17';
const LONG_FOLDER = 'Newsletters and promotional offers kept for reading on a rainy Sunday afternoon';

let n = 0;
const msg = (from, subject) => ({
  data: [
    `From: ${from}`,
    `To: ${USER} <${USER}@kestro.test>`,
    `Subject: ${subject}`,
    `Date: Mon, 1 Dec 2025 10:${String(10 + n).padStart(2, '0')}:00 +0200`,
    `Message-ID: <rules-${++n}@kestro.test>`,
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Hello, this is message ${n}.`,
    '',
  ].join('\r\n'),
});

scenario(async (t) => {
  await t.fillMailbox(USER, [], { folder: 'Promo' });
  await t.fillMailbox(USER, [], { folder: LONG_FOLDER });
  await t.fillMailbox(USER, [
    msg('Shop News <news@shop.example>', 'Oferta săptămânii 1'),
    msg('Shop News <news@shop.example>', 'Oferta săptămânii 2'),
    msg('Ana Pop <ana@firma.ro>', 'Factura 2025-01'),
    msg('Shop News <news@shop.example>', 'Oferta săptămânii 3'),
    msg('Ana Pop <ana@firma.ro>', 'Factura 2025-02'),
    msg('Bogdan <bogdan@example.org>', 'Salut'),
  ]);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: 6 });
  const page = await t.open(k, { before: inLanguage('en') });
  await waitRows(page, 6);
  const dialog = page.locator('.dialog.rules');
  const errorLine = () => dialog.locator('.error-line').innerText();

  // From the account menu with no rules: the empty state.
  const openFromAccountMenu = async (p) => {
    await p.locator(`.account[data-account="${account.id}"]`).click({ button: 'right' });
    await p.locator('.menu .item').nth(1).click(); // ✒️ signature, ⚙️ rules, …
    await p.locator('.dialog.rules').waitFor({ timeout: 5000 });
  };
  await openFromAccountMenu(page);
  await dialog.locator('.rule-list .empty', { hasText: 'No rules yet.' }).waitFor({ timeout: 5000 });
  await t.screenshot(page, 'rules-empty-en');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', timeout: 5000 });

  // A search for the offers, then the results bar's rule button: the form holds the search.
  await page.fill('input.search-box', 'Oferta');
  await page.keyboard.press('Enter');
  await page.locator('.list .head .title', { hasText: 'Search results (3)' }).waitFor({ timeout: 15000 });
  await page.locator('.results-bar button', { hasText: 'Create rule' }).click();
  await dialog.waitFor({ timeout: 5000 });
  const form = async () => dialog.locator('.form').evaluate((f) => ({
    field: f.querySelector('[name=field]').value,
    op: f.querySelector('[name=op]').value,
    value: f.querySelector('[name=value]').value,
    action: f.querySelector('[name=action]').value,
  }));
  const preset = await form();
  if (JSON.stringify(preset) !== JSON.stringify({ field: 'subject', op: 'contains', value: 'Oferta', action: 'markRead' })) {
    throw new Error(`the rule made from the search: ${JSON.stringify(preset)}`);
  }

  // Validation before any call: a move without a folder, then (after adding) a blank value.
  await dialog.locator('[name=action]').selectOption('move');
  await dialog.locator('button.add').click();
  await waitFor(async () => (await errorLine()) === 'Choose the target folder for the move.', { timeout: 3000, what: 'the move-target error' });
  await t.screenshot(page, 'rules-error-move-en');
  const folderChoices = await dialog.locator('[name=moveTo] option').allInnerTexts();
  if (folderChoices[0] !== 'Choose folder…' || !folderChoices.includes('Promo')) throw new Error(`folder choice: ${JSON.stringify(folderChoices)}`);
  await dialog.locator('[name=moveTo]').selectOption('Promo');
  await dialog.locator('button.add').click();
  await dialog.locator('.rule').first().waitFor({ timeout: 5000 });
  if ((await errorLine()) !== '') throw new Error(`error after adding: ${await errorLine()}`);
  const reset = await form();
  if (reset.value !== '' || reset.action !== 'markRead' || reset.field !== 'from') throw new Error(`the form after adding: ${JSON.stringify(reset)}`);
  await dialog.locator('button.add').click();
  await waitFor(async () => (await errorLine()) === 'Fill in the condition value.', { timeout: 3000, what: 'the value error' });
  await t.screenshot(page, 'rules-error-value-en');

  // A second rule by hand: mail from Ana is flagged.
  await dialog.locator('[name=value]').fill('ana@firma.ro');
  await dialog.locator('[name=action]').selectOption('flag');
  await dialog.locator('[name=value]').press('Enter');
  await waitFor(async () => (await dialog.locator('.rule').count()) === 2, { timeout: 5000, what: 'two rules listed' });
  const stored = await k.call('ListRules', account.id);
  const summary = stored.map((r) => `${r.name}|${r.field}|${r.op}|${r.value}|${r.action}|${r.moveTo}|${r.enabled}`).sort();
  const want = ['from contains ana@firma.ro|from|contains|ana@firma.ro|flag||true', 'subject contains Oferta|subject|contains|Oferta|move|Promo|true'];
  if (JSON.stringify(summary) !== JSON.stringify(want)) throw new Error(`stored rules: ${JSON.stringify(summary)}`);
  const lines = (await dialog.locator('.rule .text').allInnerTexts()).map((s) => s.replace(/\s+/g, ' '));
  if (!lines.includes('Subject contains „Oferta" → Move to Promo') || !lines.includes('From contains „ana@firma.ro" → Flag')) {
    throw new Error(`listed rules: ${JSON.stringify(lines)}`);
  }
  await t.screenshot(page, 'rules-two-en');

  // Run now: three offers move to Promo, Ana's two invoices get flagged; the view follows.
  await dialog.locator('button.run').click();
  await dialog.locator('.ran', { hasText: '5 messages processed' }).waitFor({ timeout: 30000 });
  await t.screenshot(page, 'rules-ran-en');
  await page.keyboard.press('Escape');
  await page.click('.close-search');
  const rows = await waitRows(page, 3, 'the inbox without the offers');
  const subjects = rows.map((r) => r.subject).sort();
  if (JSON.stringify(subjects) !== JSON.stringify(['Factura 2025-01', 'Factura 2025-02', 'Salut'])) throw new Error(`inbox after the run: ${subjects}`);
  const stars = await page.$$eval('.msglist-scroll .msg-row:not(.placeholder)', (els) => els
    .filter((e) => e.querySelector('.star')).map((e) => e.querySelector('.subject')?.textContent.trim()).sort());
  if (JSON.stringify(stars) !== JSON.stringify(['Factura 2025-01', 'Factura 2025-02'])) throw new Error(`flagged rows: ${stars}`);
  // The server's Promo folder holds the offers: a fresh synchronisation of it finds them.
  await k.call('SyncFolder', account.id, 'Promo');
  const promo = await k.call('ListMessagesRange', account.id, 'Promo', 0, 10);
  const promoSubjects = (promo.items ?? []).map((m) => m.subject).sort();
  if (JSON.stringify(promoSubjects) !== JSON.stringify(['Oferta săptămânii 1', 'Oferta săptămânii 2', 'Oferta săptămânii 3'])) {
    throw new Error(`Promo on the server: ${promoSubjects}`);
  }
  const inbox = await k.call('ListMessagesRange', account.id, 'INBOX', 0, 10);
  await k.call('SyncFolder', account.id, 'INBOX');
  const flagged = (await k.call('ListMessagesRange', account.id, 'INBOX', 0, 10)).items.filter((m) => m.flagged).length;
  if (inbox.total !== 3 || flagged !== 2) throw new Error(`INBOX after a fresh sync: ${inbox.total} messages, ${flagged} flagged`);

  // Untick the offers rule (stored disabled, shown dimmed), delete Ana's.
  await openFromAccountMenu(page);
  const offers = dialog.locator('.rule', { hasText: 'Oferta' });
  await offers.locator('input[type=checkbox]').click();
  await waitFor(async () => (await offers.getAttribute('class')).includes('off'), { timeout: 5000, what: 'the disabled rule dimmed' });
  await dialog.locator('.rule', { hasText: 'ana@firma.ro' }).locator('.remove').click();
  await waitFor(async () => (await dialog.locator('.rule').count()) === 1, { timeout: 5000, what: 'one rule left' });
  const left = await k.call('ListRules', account.id);
  if (left.length !== 1 || left[0].value !== 'Oferta' || left[0].enabled !== false) throw new Error(`rules after untick and delete: ${JSON.stringify(left)}`);
  await page.keyboard.press('Escape');

  // Long values and folder names, in three languages.
  await k.call('SaveRule', account.id, {
    id: '', name: '', field: 'subject', op: 'equals', enabled: true, action: 'move', moveTo: LONG_FOLDER,
    value: 'Confirmare comandă nr. 2025-000123456 — livrare estimată între 3 și 5 zile lucrătoare, plată ramburs',
  });
  await k.call('SaveRule', account.id, {
    id: '', name: '', field: 'from', op: 'contains', enabled: true, action: 'markUnread', moveTo: '',
    value: 'a-very-long-mailing-list-address-for-announcements@lists.some-organisation.example.org',
  });
  for (const lang of ['ro', 'en', 'ja']) {
    const p = lang === 'en' ? page : await t.open(k, { before: inLanguage(lang) });
    await openFromAccountMenu(p);
    const d = p.locator('.dialog.rules');
    await waitFor(async () => (await d.locator('.rule').count()) === 3, { timeout: 5000, what: `three rules (${lang})` });
    await d.locator('[name=action]').selectOption('move');
    await d.locator('[name=moveTo]').selectOption(LONG_FOLDER);
    await d.locator('[name=value]').fill('x'.repeat(5) + ' long typed value that does not fit into the field at all');
    // The rows keep one line each and the dialog does not scroll sideways.
    const box = await d.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth, rows: [...el.querySelectorAll('.rule')].map((r) => r.getBoundingClientRect().height) }));
    if (box.scroll > box.client + 1 || box.rows.some((h) => h > 44)) throw new Error(`rules dialog layout (${lang}): ${JSON.stringify(box)}`);
    await t.screenshot(p, `rules-long-${lang}`);
    await p.keyboard.press('Escape');
  }
});
