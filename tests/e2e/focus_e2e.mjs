// The whole page with the keyboard alone: Tab goes toolbar → folder tree → message list (one
// stop) → the open message's actions and reader → status line, each stop visible; from the list,
// Tab reaches the open message's row actions (flagging it with Enter); a dialog opened from the
// keyboard keeps Tab and Shift+Tab inside and gives the focus back when it closes.
// users: web29
// timeout: 180
import { scenario, waitFor } from './harness.mjs';
import { inLanguage, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web29';

scenario(async (t) => {
  const files = t.corpus('notmuch-default', [1, 3, 4]);
  await t.fillMailbox(USER, files);
  const k = await t.serve();
  const account = await syncedAccount(k, USER, { expect: files.length });
  const page = await t.open(k, { before: inLanguage('en') });
  await waitRows(page, files.length);

  // What has the focus: a short name, where it sits, and whether it can be seen.
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { name: 'body', area: 'none', visible: false };
    const r = e.getBoundingClientRect();
    const area = e.closest('.dialog') ? 'dialog' : e.closest('.toolbar') ? 'toolbar' : e.closest('.sidebar, .tree') ? 'tree'
      : e.closest('.row-actions') ? 'row-actions' : e.closest('.list') ? 'list' : e.closest('.reader-col') ? 'reader'
      : e.closest('.footer') ? 'footer' : e.tagName === 'IFRAME' ? 'reader' : 'other';
    const name = `${e.tagName.toLowerCase()}${e.getAttribute('role') ? '[' + e.getAttribute('role') + ']' : ''}` +
      `.${[...e.classList].join('.')} ${e.getAttribute('aria-label') ?? e.textContent.trim().slice(0, 20)}`;
    return { name, area, visible: r.width > 0 && r.height > 0 && e.checkVisibility() };
  });
  const tabWalk = async (n, key = 'Tab') => {
    const out = [];
    for (let i = 0; i < n; i++) {
      await page.keyboard.press(key);
      out.push(await focused());
    }
    return out;
  };

  // A message open, then the focus back at the start of the page.
  await page.locator('.msglist-scroll .msg-row[data-offset="0"]').click();
  await page.locator('.message-frame').waitFor({ timeout: 10000 });
  await page.evaluate(() => document.activeElement?.blur());
  // Tab goes on from where the focus last was: the order is read from the first toolbar stop.
  const all = await tabWalk(90);
  const walk = all.slice(all.findIndex((w) => w.area === 'toolbar'));
  t.log('tab order:', JSON.stringify(walk.map((w) => `${w.area}: ${w.name}`)));
  const hidden = walk.filter((w) => w.name !== 'body' && !w.visible);
  if (hidden.length) throw new Error(`focus on what can't be seen: ${JSON.stringify(hidden)}`);
  // Each area's first stop, in the page's reading order; the list one stop, its rows none.
  const first = (area) => walk.findIndex((w) => w.area === area);
  const order = ['toolbar', 'tree', 'list', 'row-actions', 'reader', 'footer'].map((a) => [a, first(a)]);
  if (order.some(([, i]) => i < 0)) throw new Error(`not reached with Tab: ${JSON.stringify(order)}`);
  for (let i = 1; i < order.length; i++) {
    if (order[i][1] < order[i - 1][1]) throw new Error(`tab order: ${JSON.stringify(order)}`);
  }
  const cycle = walk.slice(0, walk.findIndex((w, i) => i > first('footer') && w.area === 'toolbar') >>> 0);
  if (cycle.filter((w) => w.name.includes('[listbox]')).length !== 1) throw new Error(`the list is not one stop: ${JSON.stringify(cycle)}`);
  if (walk.some((w) => w.name.includes('[option]'))) throw new Error('Tab stops on single rows');

  // From the list, Tab reaches the open message's actions: Enter on the flag flags it.
  await page.locator('.msglist-scroll [role=listbox]').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  const flag = await focused();
  if (flag.area !== 'row-actions' || !flag.visible || !flag.name.includes('flag')) throw new Error(`after the list: ${JSON.stringify(flag)}`);
  const uid = Number(await page.locator('.msglist-scroll .msg-row.active').getAttribute('data-uid'));
  await page.keyboard.press('Enter');
  await waitFor(async () => (await k.call('ListMessagesRange', account.id, 'INBOX', 0, 10)).items.find((m) => m.uid === uid)?.flagged,
    { timeout: 15000, what: 'the message flagged from the keyboard' });
  await page.locator('.msglist-scroll .msg-row.active .star').waitFor({ timeout: 5000 });
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  if (!(await focused()).name.includes('[listbox]')) throw new Error(`Shift+Tab back: ${JSON.stringify(await focused())}`);
  await t.screenshot(page, 'row-actions-keyboard');

  // A dialog from the keyboard: the menu button, Enter, the settings item, Enter.
  await page.locator('.tb-menu').focus();
  await page.keyboard.press('Enter');
  await page.locator('.menu button[data-id="settings"]').focus();
  await page.keyboard.press('Enter');
  await page.locator('.dialog.settings').waitFor({ timeout: 5000 });
  for (const key of ['Tab', 'Shift+Tab']) {
    const inside = await tabWalk(12, key);
    const out = inside.filter((w) => w.area !== 'dialog');
    if (out.length) throw new Error(`${key} left the open dialog: ${JSON.stringify(out)}`);
    if (new Set(inside.map((w) => w.name)).size < 3) throw new Error(`${key} in the dialog: ${JSON.stringify(inside)}`);
  }
  await t.screenshot(page, 'dialog-focus');
  await page.keyboard.press('Escape');
  await page.locator('.dialog.settings').waitFor({ state: 'detached', timeout: 5000 });
  const back = await focused();
  if (back.area !== 'toolbar' || !back.name.includes('tb-menu')) throw new Error(`focus after the dialog: ${JSON.stringify(back)}`);
});
