// The page from a half screen to a wide one, in English, Romanian, Japanese and German, with long
// names, light and dark:
// nothing runs off the window, an open message takes the list's place below 1100 px, the folder
// tree is a drawer below 800 px, compact rows show at least twice as many messages, a refusal of
// the core reads in the interface language, the row actions under the pointer take the date's
// place without covering any of the row's text (both densities, wide and small windows), and an
// automated accessibility check of the main screen is logged with its findings.
// users: web28
// timeout: 560
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { scenario, waitFor } from './harness.mjs';
import { inLanguage, noRomanian } from './ui.mjs';

const USER = 'web28';
// Long names everywhere: the account, folders (one below another), a sender and subjects.
const LONG_ACCOUNT = 'Geschäftskorrespondenz der Internationalen Vertriebsabteilung Mitteleuropa';
// (ASCII: the test's own IMAP client sends names as they are)
const LONG_FOLDERS = ['Projekte 2026 - Kundenbeziehungen und strategische Partnerschaften in Osteuropa',
  'Rechnungen/Eingangsrechnungen der Lieferanten fuer das Geschaeftsjahr 2026'];
// RFC 2047 words of at most 30 characters each.
const words = (text) => (text.match(/.{1,30}/gu) ?? []).map((w) => `=?UTF-8?B?${Buffer.from(w).toString('base64')}?=`).join('\r\n ');
const longMessage = (n, from, subject) => ({
  data: `From: ${words(from)} <sender${n}@vertrieb.example>\r\nTo: web28@kestro.test\r\nSubject: ${words(subject)}\r\n` +
    `Date: Wed, 16 Dec 2026 1${n}:00:00 +0100\r\nMessage-ID: <long${n}@looks.kestro.test>\r\nMIME-Version: 1.0\r\n` +
    `Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n${subject}\r\n`,
});
const SIZES = [[1400, 900], [1024, 700], [800, 600], [760, 700], [600, 800]];
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

scenario(async (t) => {
  const files = [...t.corpus('notmuch-default', [1, 3, 4, 8, 11, 12, 14, 18, 21, 25, 28, 33, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51]),
    longMessage(1, 'Maximilian Alexander von Hohenzollern-Sigmaringen (Vertriebsleitung Mitteleuropa)',
      'Zusammenfassung der vierteljährlichen Geschäftsergebnisse und Planung der nächsten Schritte für die Markteinführung'),
    longMessage(2, '株式会社グローバルコミュニケーションズ 国際営業本部 第二営業部 部長 山田太郎',
      '来年度の国際展開に向けた事業計画の見直しと各地域の販売目標についての詳細なご相談')];
  await t.dropFolders(USER, LONG_FOLDERS);
  await t.fillMailbox(USER, files);
  for (const f of LONG_FOLDERS) await t.fillMailbox(USER, [], { folder: f });
  const k = await t.serve();
  const account = await k.addAccount(USER, { name: LONG_ACCOUNT });
  await k.call('SyncAccount', account.id);
  await waitFor(async () => (await k.call('FolderCount', account.id, 'INBOX')) === files.length,
    { timeout: 30000, what: `${files.length} messages in the INBOX` });

  // Nothing wider than the window; the toolbar's last button inside it.
  const fits = async (page, what) => {
    const r = await page.evaluate(() => {
      const add = document.querySelector('.tb-add-account')?.getBoundingClientRect();
      // Boxes that must cut long names rather than grow or scroll sideways.
      const wide = [...document.querySelectorAll('.sidebar, .list .head, .msg-row, .reader-col, .toolbar')]
        .filter((e) => e.checkVisibility() && e.scrollWidth > e.clientWidth + 1)
        .map((e) => `${e.className.split(' ')[0]} ${e.scrollWidth}>${e.clientWidth}`);
      return { scroll: document.documentElement.scrollWidth, width: innerWidth, addRight: add ? add.right : 0, wide };
    });
    if (r.wide.length) throw new Error(`${what}: wider than their box: ${r.wide.join(', ')}`);
    if (r.scroll > r.width + 1) throw new Error(`${what}: the page is ${r.scroll} px wide in a ${r.width} px window`);
    if (r.addRight > r.width + 1) throw new Error(`${what}: the add-account button ends at ${r.addRight} px`);
  };
  const shown = (page, sel) => page.locator(sel).first().isVisible();
  // With a message open in a narrow window, the drawer button and the reader's Back both shown
  // and apart (their boxes do not meet).
  const apart = async (page, what) => {
    const r = await page.evaluate(() => {
      const box = (sel) => {
        const e = document.querySelector(sel);
        if (!e || !e.checkVisibility({ visibilityProperty: true })) return null;
        const x = e.getBoundingClientRect();
        return { l: x.left, r: x.right, t: x.top, b: x.bottom };
      };
      return { drawer: box('.drawer-btn'), back: box('.back-btn'), width: innerWidth };
    });
    if (r.width < 1100 && !r.back) throw new Error(`${what}: no Back with the message open`);
    if (r.width < 800 && !r.drawer) throw new Error(`${what}: no drawer button with the message open`);
    if (r.drawer && r.back && r.drawer.l < r.back.r && r.drawer.r > r.back.l && r.drawer.t < r.back.b && r.drawer.b > r.back.t)
      throw new Error(`${what}: the drawer button ${JSON.stringify(r.drawer)} overlaps Back ${JSON.stringify(r.back)}`);
  };
  // Every width from a half screen up to where the list comes back beside the message.
  const narrowWidths = [...Array.from({ length: 25 }, (_, i) => 600 + i * 20), 1099];
  // The open message drawn: its frame holds text (the frame element alone may still be blank).
  const messageShown = (page, what) => waitFor(async () => (await page.frameLocator('iframe.message-frame').locator('body')
    .innerText({ timeout: 2000 }).catch(() => '')).trim() !== '', { timeout: 15000, what: `${what}: the open message's text` });
  // The list head counts every message (only the rows in view are drawn).
  const waitRows = (page, n) => waitFor(async () => (await page.locator('.list .head .count').first().innerText()).trim() === String(n),
    { timeout: 20000, what: `${n} messages in the list head` });

  // The row actions of the row under the pointer stand where its date was: the date hidden, the
  // buttons inside the row and clear of every text the row still shows.
  const rowActionsClear = async (page, what) => {
    const row = page.locator('.msglist-scroll .msg-row:not(.placeholder)').nth(1);
    await row.hover();
    await page.locator('.msglist-scroll .row-actions').waitFor({ timeout: 5000 });
    await page.waitForTimeout(100);
    const r = await page.evaluate(() => {
      const bar = document.querySelector('.msglist-scroll .row-actions');
      const uid = document.querySelector('.msglist-scroll .msg-row.with-actions')?.getAttribute('data-uid');
      const row = document.querySelector(`.msglist-scroll .msg-row[data-uid="${uid}"]`);
      if (!bar || !row) return { error: `toolbar ${!!bar}, marked row ${!!row}` };
      const b = bar.getBoundingClientRect();
      const box = (e) => { const x = e.getBoundingClientRect(); return { l: x.left, r: x.right, t: x.top, b: x.bottom }; };
      const rowBox = box(row);
      // Each text the row shows, by the extent of its glyphs (a range) inside its box (which cuts
      // a long text with an ellipsis).
      const texts = [...row.querySelectorAll('.from, .subject, .snippet, .tag, .mark, .star, .date')]
        .filter((e) => e.checkVisibility({ opacityProperty: true, visibilityProperty: true }) && e.textContent.trim())
        .map((e) => {
          const range = document.createRange();
          range.selectNodeContents(e);
          const x = range.getBoundingClientRect();
          const o = e.getBoundingClientRect();
          return { cls: e.className.split(' ')[0], l: Math.max(x.left, o.left), r: Math.min(x.right, o.right),
            t: Math.max(x.top, o.top), b: Math.min(x.bottom, o.bottom) };
        });
      const buttons = [...bar.querySelectorAll('button')].map(box);
      const hit = texts.filter((x) => buttons.some((q) => x.l < q.r - 0.5 && x.r > q.l + 0.5 && x.t < q.b - 0.5 && x.b > q.t + 0.5));
      const date = row.querySelector('.date');
      return {
        bar: { l: b.left, r: b.right, t: b.top, b: b.bottom }, row: rowBox, hit,
        dateOpacity: getComputedStyle(date).opacity, buttons: buttons.length,
      };
    });
    if (r.error) throw new Error(`${what}: row actions: ${r.error}`);
    if (r.buttons !== 3) throw new Error(`${what}: ${r.buttons} row-action buttons`);
    if (r.dateOpacity !== '0') throw new Error(`${what}: the date shows beside the row actions`);
    if (r.hit.length) throw new Error(`${what}: the row actions cover ${JSON.stringify(r.hit)} (buttons ${JSON.stringify(r.bar)})`);
    if (r.bar.l < r.row.l || r.bar.r > r.row.r + 0.5 || r.bar.t < r.row.t - 0.5 || r.bar.b > r.row.b + 0.5)
      throw new Error(`${what}: the row actions ${JSON.stringify(r.bar)} leave their row ${JSON.stringify(r.row)}`);
  };

  for (const lang of ['en', 'ro', 'ja', 'de']) {
    const page = await t.open(k, { before: inLanguage(lang) });
    await waitRows(page, files.length);
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      const what = `${lang} ${w}×${h}`;
      // A message left open from the wider window takes the list's place here: go back first.
      if (await shown(page, '.back-btn')) await page.locator('.back-btn').click();
      await page.locator('.msglist-scroll .msg-row:not(.placeholder)').first().waitFor({ state: 'visible', timeout: 5000 });
      await fits(page, what);
      if (w < 800 && !(await shown(page, '.drawer-btn'))) throw new Error(`${what}: no drawer button`);
      if (w >= 800 && !(await shown(page, '.sidebar'))) throw new Error(`${what}: no folder tree`);
      await t.screenshot(page, `list-${lang}-${w}x${h}`);

      await page.locator('.msglist-scroll .msg-row:not(.placeholder)').first().click();
      await page.locator('.reader .subject, .reader h1, .reader h2').first().waitFor({ timeout: 10000 }).catch(() => {});
      await waitFor(async () => (await page.locator('.message-frame').count()) > 0, { what: `${what}: the open message` });
      await messageShown(page, what);
      const listShown = await shown(page, '.msglist-scroll');
      if (w < 1100 && listShown) throw new Error(`${what}: the list stays beside the open message`);
      if (w >= 1100 && !listShown) throw new Error(`${what}: the list left the wide window`);
      await fits(page, `${what} reading`);
      await apart(page, `${what} reading`);
      await t.screenshot(page, `reader-${lang}-${w}x${h}`);
      if (w < 1100) {
        await page.locator('.back-btn').click();
        await page.locator('.msglist-scroll').waitFor({ state: 'visible', timeout: 5000 });
      }
      if (w < 800) {
        await page.locator('.drawer-btn').click();
        await page.locator('.sidebar').waitFor({ state: 'visible', timeout: 5000 });
        await t.screenshot(page, `drawer-${lang}-${w}x${h}`);
        await page.click(`.folder[data-account="${account.id}"][data-folder="INBOX"]`);
        await page.locator('.sidebar').waitFor({ state: 'hidden', timeout: 5000 });
      }
    }
    // The longest subject open, every narrow width: the drawer button clear of Back.
    await page.setViewportSize({ width: 1400, height: 700 });
    await page.locator('.msglist-scroll .msg-row:not(.placeholder)', { hasText: 'Zusammenfassung der vierteljährlichen' }).first().click();
    await messageShown(page, `${lang} long subject`);
    for (const w of narrowWidths) {
      await page.setViewportSize({ width: w, height: 700 });
      await apart(page, `${lang} ${w} px, long subject`);
    }
    await page.locator('.back-btn').click();
    for (const density of ['comfortable', 'compact']) {
      await page.evaluate((d) => localStorage.setItem('kestro.density', d), density);
      await page.reload();
      await waitRows(page, files.length);
      for (const [w, h] of [[1400, 900], [800, 600]]) {
        await page.setViewportSize({ width: w, height: h });
        if (await shown(page, '.back-btn')) await page.locator('.back-btn').click();
        await rowActionsClear(page, `${lang} ${density} ${w}×${h}`);
        await t.screenshot(page, `row-actions-${lang}-${density}-${w}x${h}`);
      }
    }
    await page.evaluate(() => localStorage.removeItem('kestro.density'));
    await page.setViewportSize({ width: 1400, height: 900 });
    if (lang === 'en') await noRomanian(page, 'the inbox in English');
    await page.close();
  }

  // Dark, then compact rows: more than twice as many on the same screen.
  const page = await t.open(k, { before: inLanguage('en') });
  await waitRows(page, files.length);
  const drawnRows = () => page.$$eval('.msglist-scroll .msg-row:not(.placeholder)', (els) => {
    const box = document.querySelector('.msglist-scroll').getBoundingClientRect();
    return els.filter((e) => {
      const r = e.getBoundingClientRect();
      return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    }).length;
  });
  const comfortable = await drawnRows();
  await page.evaluate(() => localStorage.setItem('kestro.theme', 'dark'));
  await page.reload();
  await waitRows(page, files.length);
  const bg = await page.evaluate(() => getComputedStyle(document.querySelector('.msglist-scroll').closest('.list')).backgroundColor);
  if (bg !== 'rgb(37, 36, 35)') throw new Error(`dark list background: ${bg}`);
  await t.screenshot(page, 'dark-en-1400x900');
  await page.locator('.msglist-scroll .msg-row:not(.placeholder)').first().click();
  await waitFor(async () => (await page.locator('.message-frame').count()) > 0, { what: 'the open message in dark' });
  await messageShown(page, 'dark');
  await t.screenshot(page, 'dark-reader-en-1400x900');
  await page.evaluate(() => localStorage.setItem('kestro.density', 'compact'));
  await page.reload();
  await waitRows(page, files.length);
  await page.setViewportSize({ width: 1400, height: 900 });
  const compact = await drawnRows();
  if (compact < 2 * comfortable && compact < files.length) throw new Error(`compact rows: ${compact} on screen, comfortable ${comfortable}`);
  await t.screenshot(page, 'dark-compact-en-1400x900');

  // The open message below the list, then in the list's place, in a wide window.
  for (const place of ['below', 'off']) {
    await page.evaluate((p) => localStorage.setItem('kestro.readerPlace', p), place);
    await page.reload();
    await waitRows(page, files.length);
    await page.locator('.msglist-scroll .msg-row:not(.placeholder)').first().click();
    await waitFor(async () => (await page.locator('.message-frame').count()) > 0, { what: `the open message, reader ${place}` });
    await messageShown(page, `reader ${place}`);
    const box = await page.evaluate(() => {
      const r = (sel) => document.querySelector(sel)?.getBoundingClientRect();
      return { list: r('.list'), reader: r('.reader-col'), listShown: document.querySelector('.msglist-scroll')?.checkVisibility({ visibilityProperty: true }) };
    });
    if (place === 'below' && !(box.listShown && box.reader.top >= box.list.bottom - 1 && box.reader.width >= box.list.width - 1))
      throw new Error(`reader below: list ${JSON.stringify(box.list)}, reader ${JSON.stringify(box.reader)}`);
    if (place === 'off' && (box.listShown || !(await shown(page, '.back-btn')))) throw new Error('reader off: the list stays beside the message');
    await fits(page, `reader ${place}`);
    await t.screenshot(page, `reader-${place}-en-1400x900`);
    if (place === 'off') {
      await page.locator('.back-btn').click();
      await page.locator('.msglist-scroll').waitFor({ state: 'visible', timeout: 5000 });
    }
  }
  await page.evaluate(() => localStorage.removeItem('kestro.readerPlace'));

  // A conversation open in a narrow window: the drawer button clear of Back at every width.
  await page.evaluate(() => localStorage.setItem('kestro.threadView', '1'));
  await page.setViewportSize({ width: 760, height: 700 });
  await page.reload();
  await page.locator('.conv-list .conv-head').filter({ has: page.locator('.badge') }).first().click();
  await page.locator('.reader .conv-line').first().waitFor({ timeout: 10000 });
  await messageShown(page, 'a conversation');
  await apart(page, 'a conversation at 760 px');
  await t.screenshot(page, 'conversation-en-760x700');
  for (const w of narrowWidths) {
    await page.setViewportSize({ width: w, height: 700 });
    await apart(page, `a conversation at ${w} px`);
  }
  await page.locator('.back-btn').click();
  await page.evaluate(() => localStorage.removeItem('kestro.threadView'));
  await page.setViewportSize({ width: 1400, height: 900 });

  // Accessibility of the main screen and the settings dialog, dark and light: nothing serious.
  const axeSource = readFileSync(axePath, 'utf8');
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => localStorage.setItem('kestro.theme', th), theme);
    await page.reload();
    await waitRows(page, files.length);
    for (const screen of ['main', 'reader', 'settings']) {
      if (screen === 'settings') {
        await page.locator('.tb-menu').click();
        await page.locator('.menu button[data-id="settings"]').click();
        await page.locator('.dialog.settings').waitFor();
      }
      // The row actions drawn (beside their row, not inside it) while axe looks.
      if (screen === 'main') await page.locator('.msglist-scroll .msg-row:not(.placeholder)').nth(1).hover();
      if (screen === 'main') await page.locator('.msglist-scroll .row-actions').waitFor({ timeout: 5000 });
      if (screen === 'reader') {
        await page.locator('.msglist-scroll .msg-row:not(.placeholder)', { hasText: 'Zusammenfassung der vierteljährlichen' }).first().click();
        await messageShown(page, `${theme} reader`);
      }
      // Evaluated, not added as a script tag: the page's policy allows no inline scripts. The
      // message's frame runs no scripts, so axe cannot reach into it from the page: the page is
      // checked without the frame's contents (the frame's element and its name included), and the
      // frame's document on its own.
      await page.evaluate(axeSource);
      const findings = await page.evaluate(async () => {
        const r = await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21aa', 'wcag22aa'], iframes: false });
        return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 5).map((n) => [n.target.join(' '), n.any[0]?.message ?? '']) }));
      });
      if (screen === 'reader') {
        const frame = await (await page.locator('iframe.message-frame').elementHandle()).contentFrame();
        const title = await page.locator('iframe.message-frame').getAttribute('title');
        if (!title?.trim()) throw new Error(`${theme} reader: the message's frame has no name`);
        await frame.evaluate(axeSource);
        // As axe treats a frame within a page: the page's own document gives the title and
        // language (rules axe checks only on the document it starts from).
        findings.push(...await frame.evaluate(async () => {
          const r = await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21aa', 'wcag22aa'],
            rules: { 'document-title': { enabled: false }, 'html-has-lang': { enabled: false } } });
          return r.violations.map((v) => ({ frame: true, id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 5).map((n) => [n.target.join(' '), n.any[0]?.message ?? '']) }));
        }));
      }
      t.log(`axe findings (${theme}, ${screen}):`, JSON.stringify(findings));
      const serious = findings.filter((f) => f.impact === 'serious' || f.impact === 'critical');
      if (serious.length) throw new Error(`accessibility, ${theme} ${screen}: ${JSON.stringify(serious)}`);
      await t.screenshot(page, `axe-${theme}-${screen}`);
    }
    await page.keyboard.press('Escape');
  }

  // A refusal of the core in the interface's words: deleting while offline, in English and Japanese.
  await k.call('SetOffline', true);
  for (const [lang, want] of [['en', 'You can’t delete messages while offline.'], ['ja', 'オフラインではメッセージを削除できません。']]) {
    const p = await t.open(k, { before: inLanguage(lang) });
    await waitRows(p, files.length);
    const row = p.locator('.msglist-scroll .msg-row:not(.placeholder)').first();
    await row.hover();
    await p.locator('.msglist-scroll .row-actions .del').click();
    await waitFor(async () => (await p.locator('.footer .status').innerText()).trim() === want,
      { what: `the offline refusal in ${lang}` });
    await t.screenshot(p, `offline-refusal-${lang}`);
    await p.close();
  }
  await k.call('SetOffline', false);
});
