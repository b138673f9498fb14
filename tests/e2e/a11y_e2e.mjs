// An automated accessibility check (axe-core) of every dialog, of the search results and of the
// calendar, in light and dark: settings, the account dialogs (add, signature, rules, new folder, data folder, delete),
// the folder dialogs (rename, delete, empty), compose, the calendar view, its accounts dialog,
// the event form and details, the move and delete confirmations, about and the sync log. Nothing
// serious or critical may be found; every finding is logged.
// users: web30 cal29
// timeout: 400
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { scenario, waitFor } from './harness.mjs';
import { both, inLanguage, syncedAccount } from './ui.mjs';

const USER = 'web30';
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const utc = (d) => d.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');

scenario(async (t) => {
  const cal = t.caldav('cal29');
  await cal.reset({ lucru: 'Work' });
  // Two events on the 10th and 11th of this month at noon: one to open, one day to drag it to.
  const now = new Date();
  const day = new Date(now.getFullYear(), now.getMonth(), 10, 12);
  const next = new Date(now.getFullYear(), now.getMonth(), 11, 12);
  await cal.put('lucru', 'review.ics', ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kestro e2e//EN', 'BEGIN:VEVENT',
    'UID:review@a11y', `DTSTAMP:${utc(now)}`, `DTSTART:${utc(day)}`, `DTEND:${utc(new Date(+day + 3600e3))}`,
    'SUMMARY:Quarterly review', 'END:VEVENT', 'END:VCALENDAR', ''].join('\n'));
  await t.fillMailbox(USER, t.corpus('notmuch-default', [1, 3, 4]));
  await t.fillMailbox(USER, t.corpus('notmuch-default', [8]), { folder: 'Trash' });
  await t.fillMailbox(USER, [], { folder: 'Projects' });
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: 3 });

  const check = async (page, what) => {
    await page.evaluate(axeSource);
    const findings = await page.evaluate(async () => {
      const r = await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21aa', 'wcag22aa'] });
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 5).map((n) => [n.target.join(' '), n.any[0]?.message ?? '']) }));
    });
    t.log(`axe findings (${what}):`, JSON.stringify(findings));
    const serious = findings.filter((f) => f.impact === 'serious' || f.impact === 'critical');
    if (serious.length) throw new Error(`accessibility, ${what}: ${JSON.stringify(serious)}`);
  };

  let calendarAdded = false;
  for (const theme of ['light', 'dark']) {
    const page = await t.open(k, { before: both(inLanguage('en'), (p) => p.addInitScript((th) => localStorage.setItem('kestro.theme', th), theme)) });
    await page.locator('.msglist-scroll .msg-row:not(.placeholder)').first().waitFor({ timeout: 20000 });
    const dialog = async (name, open, { close = 'Escape', timeout = 5000 } = {}) => {
      await open();
      const d = page.locator(`.dialog.${name}`);
      await d.waitFor({ timeout: 10000 });
      await page.waitForTimeout(200); // let transitions settle: axe reads the painted colours
      await check(page, `${theme} ${name}`);
      await t.screenshot(page, `${theme}-${name}`);
      // Escape where the dialog takes it, else its cancel button.
      if (close === 'Escape') await page.keyboard.press('Escape');
      else await d.locator(close).first().click();
      if (close === 'Escape' && !(await d.waitFor({ state: 'detached', timeout: 1000 }).then(() => true, () => false))) {
        for (const sel of ['button.close', '.dialog-buttons button:not(.primary):not(.danger)', 'button.cancel', 'button.btn']) {
          if (await d.locator(sel).count()) {
            await d.locator(sel).first().click();
            break;
          }
        }
      }
      await d.waitFor({ state: 'detached', timeout });
    };
    const menu = (target, id) => async () => {
      await page.locator(target).click({ button: 'right' });
      await page.locator(`.menu button[data-id="${id}"]`).click();
    };
    const appMenu = (id) => async () => {
      await page.locator('.tb-menu').click();
      await page.locator(`.menu button[data-id="${id}"]`).click();
    };
    const accountSel = `.account[data-account="${account.id}"]`;
    const folderSel = (f) => `.folder[data-account="${account.id}"][data-folder="${f}"]`;

    await dialog('settings', appMenu('settings'));
    await dialog('about', appMenu('about'));
    await dialog('add-account', () => page.locator('.tb-add-account').click());
    await dialog('signature', menu(accountSel, 'signature'));
    await dialog('rules', menu(accountSel, 'rules'));
    await dialog('new-folder', menu(accountSel, 'newFolder'));
    await dialog('data-dir-path', menu(accountSel, 'dataDir'));
    await dialog('contacts', appMenu('contacts'));
    await dialog('delete-account', menu(accountSel, 'delete'), { close: 'button.btn' });
    await dialog('rename-folder', menu(folderSel('Projects'), 'rename'));
    await dialog('delete-folder', menu(folderSel('Projects'), 'delete'), { close: 'button.btn' });
    await dialog('empty-folder', menu(folderSel('Trash'), 'empty'), { close: 'button.btn' });
    await dialog('sync-log', () => page.locator('.footer').click());

    // The search results, a hit under the pointer with its actions. (No message is opened: the
    // checker cannot look into the message's sandboxed frame without an error there.)
    await page.fill('input.search-box', 'notmuch');
    await page.keyboard.press('Enter');
    const hit = page.locator('.list [role=listbox] .msg-row');
    await waitFor(async () => (await hit.count()) >= 2, { timeout: 15000, what: 'two search hits' });
    await hit.nth(1).hover();
    await page.locator('.list .row-actions').waitFor({ timeout: 5000 });
    await page.waitForTimeout(200);
    await check(page, `${theme} search results`);
    await t.screenshot(page, `${theme}-search-results`);
    await page.click('.close-search');
    await page.locator('.msglist-scroll .msg-row:not(.placeholder)').first().waitFor({ timeout: 10000 });

    // Compose, in its own tab.
    await page.locator('.tb-compose').click();
    await page.locator('.compose-form').waitFor({ timeout: 10000 });
    await check(page, `${theme} compose`);
    await t.screenshot(page, `${theme}-compose`);

    // The calendar: connected once, then its view, the event form, the details, the confirmations.
    await page.locator('.views .view').nth(1).click();
    const view = page.locator('section.calendar');
    await view.waitFor({ timeout: 10000 });
    const settled = () => page.locator('section.calendar[aria-busy="false"]').waitFor({ timeout: 45000 });
    if (!calendarAdded) {
      // Checked filled in, then added.
      await dialog('cal-accounts', async () => {
        await view.locator('button.connect').click();
        const dlg = page.locator('.dialog.cal-accounts');
        await dlg.locator('input[name=name]').fill('Work');
        await dlg.locator('input[name=url]').fill(cal.url);
        await dlg.locator('input[name=username]').fill('cal29');
        await dlg.locator('input[name=password]').fill('cal29-pw');
      }, { close: 'button.add', timeout: 45000 });
      calendarAdded = true;
    } else {
      await dialog('cal-accounts', () => page.locator('button.calendars').click());
    }
    await settled();
    const chip = page.locator(`.cell[data-day="${dayKey(day)}"] .chip`, { hasText: 'Quarterly review' });
    await chip.waitFor({ timeout: 45000 });
    await check(page, `${theme} calendar month`);
    await t.screenshot(page, `${theme}-calendar`);
    for (const mode of ['week', 'day']) {
      await page.locator(`button.mode[data-mode=${mode}]`).click();
      await settled();
      await check(page, `${theme} calendar ${mode}`);
    }
    await page.locator('button.mode[data-mode=month]').click();
    await settled();
    await dialog('event-form', () => page.locator('button.new-event').click());
    await dialog('event-detail', () => chip.click());
    await chip.click();
    await page.locator('.dialog.event-detail button.delete').click();
    await page.locator('.dialog.event-detail').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
    await dialog('ask-dialog', async () => {}, { close: 'button.cancel' });
    await dialog('move-event', () => chip.dragTo(page.locator(`.cell[data-day="${dayKey(next)}"]`)));
    await page.close();
  }
});
