// Drafts of compose tabs on the real server: one draft after the quiet time, replaced (never
// added to) by the next save; none left after sending, also when the send overtakes a save under
// way; two tabs restored after the program restarts, the mail tab in front; a draft of the Drafts
// folder reopened as a tab, and the same tab made active when it is opened again.
// users: web13 web14
// timeout: 240
import { scenario, waitFor } from './harness.mjs';
import { both, inLanguage, recordCalls, syncedAccount, waitRows } from './ui.mjs';

const ME = 'web13';
const PEER = 'web14';
const QUIET_MS = 15000;

const field = (page, name) => page.locator(`.compose-form [name="${name}"]`);
const composeTabs = (page) => page.locator('.compose-tabs .tab[data-tid]');

async function write(page, { to, subject, body }) {
  await page.click('.tb-compose');
  await page.waitForSelector('.compose-form');
  if (to) await field(page, 'to').fill(to);
  if (subject) await field(page, 'subject').fill(subject);
  if (body) {
    await page.locator('.compose-form [role="textbox"]').click();
    await page.keyboard.type(body);
  }
}

scenario(async (t) => {
  await t.fillMailbox(ME, []);
  await t.fillMailbox(ME, [], { folder: 'Drafts' });
  await t.fillMailbox(PEER, []);
  const k = await t.serve();
  const account = await syncedAccount(k, ME);
  const calls = [];
  const page = await t.open(k, { before: both(inLanguage('en'), recordCalls(calls)) });
  const drafts = () => t.readMailbox(ME, 'Drafts');
  const text = (m) => m.raw.toString('latin1');

  // The first save comes after the quiet time, the second replaces it.
  await write(page, { to: `${PEER}@kestro.test`, subject: 'Draft one', body: 'first words' });
  await page.waitForTimeout(QUIET_MS / 3);
  if ((await drafts()).length !== 0) throw new Error('a draft was saved before the quiet time');
  const first = await waitFor(async () => {
    const d = await drafts();
    return d.length === 1 && d[0];
  }, { timeout: QUIET_MS + 15000, interval: 500, what: 'the first draft on the server' });
  if (!text(first).includes('first words') || !first.flags.includes('\\Draft')) throw new Error('the first draft lacks the body or the \\Draft flag');
  await page.locator('.compose-form [role="textbox"]').press('End');
  await page.keyboard.type(' and second words');
  const second = await waitFor(async () => {
    const d = await drafts();
    return d.length === 1 && d[0].uid !== first.uid && d[0];
  }, { timeout: QUIET_MS + 15000, interval: 500, what: 'the second draft replacing the first' });
  if (!text(second).includes('second words')) throw new Error('the second draft lacks the new words');
  const saves = calls.filter((c) => c.method === 'SaveDraft').map((c) => c.args[1]);
  if (JSON.stringify(saves) !== JSON.stringify([0, first.uid])) throw new Error(`SaveDraft passed previous UIDs ${saves}, not [0, ${first.uid}]`);

  // The send overtakes a save that is under way: no draft stays.
  await page.keyboard.type(' and third');
  await waitFor(() => calls.filter((c) => c.method === 'SaveDraft').length === 3, { timeout: QUIET_MS + 10000, interval: 20, what: 'the third draft save leaving' });
  await page.click('.compose-form .send');
  await waitFor(async () => (await composeTabs(page).count()) === 0, { timeout: 30000, what: 'the sent tab closed' });
  await waitFor(async () => (await drafts()).length === 0, { timeout: 20000, interval: 500, what: 'no draft left after sending' });
  await waitFor(async () => (await t.readMailbox(PEER)).length === 1, { timeout: 30000, interval: 500, what: 'the message delivered' });
  await page.waitForTimeout(2000);
  if ((await drafts()).length !== 0) throw new Error('a draft came back after sending');

  // Two tabs survive a restart; the mail tab is in front.
  await write(page, { subject: 'Keep A', body: 'alpha' });
  await write(page, { to: `${PEER}@kestro.test`, subject: 'Keep B' });
  await waitFor(async () => {
    const saved = await k.call('GetComposeState');
    return saved.includes('Keep A') && saved.includes('Keep B');
  }, { what: 'both tabs in the saved list' });
  await page.close();
  t.pages.splice(t.pages.indexOf(page), 1);
  await k.restart();
  const again = await t.open(k, { before: inLanguage('en') });
  await waitFor(async () => (await composeTabs(again).count()) === 2, { what: 'two tabs restored' });
  const titles = (await composeTabs(again).allInnerTexts()).map((s) => s.replace('✕', '').trim());
  if (JSON.stringify(titles) !== JSON.stringify(['✏️ Keep A', '✏️ Keep B'])) throw new Error(`restored tabs ${JSON.stringify(titles)}`);
  if ((await again.locator('.compose-tabs .mail-tab').getAttribute('aria-current')) !== 'page' || await again.locator('.compose-form').count()) {
    throw new Error('the mail tab is not in front after the restart');
  }
  await again.waitForSelector('.msglist-scroll');
  await t.screenshot(again, 'restored-tabs');

  // Closing a typed-in tab keeps it as a draft; that draft opens again as a tab, once.
  await composeTabs(again).first().click();
  if (await field(again, 'subject').inputValue() !== 'Keep A') throw new Error('the first restored tab lost its subject');
  await again.locator('.compose-form [role="textbox"]').click();
  await again.keyboard.type(' more');
  await again.locator('.compose-tabs .tab[data-tid] .close').first().click();
  await waitFor(async () => (await drafts()).some((d) => text(d).includes('Keep A')), { timeout: 20000, interval: 500, what: 'the closed tab kept as a draft' });
  await waitFor(async () => ((await k.call('ListMessagesRange', account.id, 'Drafts', 0, 10)).items ?? []).length === 1, { timeout: 20000, what: 'the draft in the local Drafts folder' });
  await again.click('.compose-tabs .mail-tab');
  await again.click(`.folder[data-folder="Drafts"]`);
  await waitRows(again, 1);
  await again.click('.msglist-scroll .msg-row[data-offset="0"]');
  await waitFor(async () => (await field(again, 'subject').count()) && (await field(again, 'subject').inputValue()) === 'Keep A', { what: 'the draft open as a tab' });
  const body = await again.locator('.compose-form [role="textbox"]').innerText();
  if (!body.includes('alpha more')) throw new Error(`the reopened draft's body is "${body}"`);
  const reopened = await again.locator('.compose-tabs .tab.on').getAttribute('data-tid');
  await t.screenshot(again, 'reopened-draft');
  await again.click('.compose-tabs .mail-tab');
  await again.click('.msglist-scroll .msg-row[data-offset="0"]');
  await waitFor(async () => (await again.locator('.compose-tabs .tab.on').getAttribute('data-tid')) === reopened, { what: 'the same tab active again' });
  if (await composeTabs(again).count() !== 2) throw new Error(`opening the draft twice made ${await composeTabs(again).count()} tabs`);
});
