// Compose tabs beside the mail view, and the screens a user meets while writing: going to a tab
// and back keeps the list's scroll position and the open message (also after the window changed
// size meanwhile); a reply starts above the quote, a forward in To; address suggestions from the
// contacts by keys and by mouse; many tabs with long subjects, long addresses, several
// attachments, the colour swatches, the missing-recipient line and the sending state, in
// English, Romanian and Japanese at 1400 and 1024 pixels.
// users: web15 web16
// timeout: 300
import { scenario, waitFor } from './harness.mjs';
import { parseMime, leaves } from './mime.mjs';
import { both, inLanguage, listRows, readerShows, syncedAccount, waitRows } from './ui.mjs';

const ME = 'web15';
const PEER = 'web16';
const NOTES = 60;
const ROW = 78;

const note = (i) => [
  `From: Sender ${i} <sender${i}@kestro.test>`,
  `To: ${ME}@kestro.test`,
  `Subject: Weekly note ${String(i).padStart(2, '0')}`,
  `Date: ${new Date(Date.UTC(2024, 0, 1, 9) + i * 3600000).toUTCString().replace('GMT', '+0000')}`,
  `Message-ID: <note-${i}@kestro.test>`,
  'MIME-Version: 1.0',
  'Content-Type: text/plain; charset=utf-8',
  '',
  `The body of note ${i}, with a line that the reader shows.`,
  '',
].join('\n');

const CONTACTS = [
  ['Ann Lee', 'ann.lee@example.org'],
  ['Joanna Brandt-Vasilescu', 'joanna.brandt-vasilescu@a-very-long-department-name.example.org'],
  ['Hannah Ito', 'hannah.ito@example.jp'],
  ['', 'annex-team@example.org'],
  ['Bob Stone', 'bob@example.org'],
];

const field = (page, name) => page.locator(`.compose-form [name="${name}"]`);
const options = (page) => page.locator('.suggestions [role="option"]');
const composeTabs = (page) => page.locator('.compose-tabs .tab[data-tid]');
const textbox = (page) => page.locator('.compose-form [role="textbox"]');

/** Holds the page's SendMessage calls while gate.hold is set; gate.release() lets them go. */
function sendGate(gate) {
  gate.held = [];
  gate.hold = false;
  gate.release = () => {
    gate.hold = false;
    for (const go of gate.held.splice(0)) go();
  };
  return (page) => page.routeWebSocket(() => true, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      let method = '';
      try {
        method = JSON.parse(String(m)).method;
      } catch {
        /* not a call */
      }
      if (gate.hold && method === 'SendMessage') gate.held.push(() => server.send(m));
      else server.send(m);
    });
    server.onMessage((m) => ws.send(m));
  });
}

async function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('name') || el?.getAttribute('role') || el?.tagName;
  });
}

/** The list's scroll position, height, drawn rows and open row. */
async function listState(page) {
  const { top, height } = await page.locator('.msglist-scroll').evaluate((el) => ({ top: el.scrollTop, height: el.clientHeight }));
  const rows = await listRows(page);
  const placeholders = await page.locator('.msglist-scroll .msg-row.placeholder').count();
  return { top, height, rows, placeholders, active: rows.find((r) => r.active) };
}

/** Every row inside the list's visible height is drawn (not a placeholder). */
function coversView(s) {
  const from = Math.floor(s.top / ROW);
  const to = Math.min(NOTES - 1, Math.floor((s.top + s.height - 1) / ROW));
  const drawn = new Set(s.rows.map((r) => r.offset));
  for (let o = from; o <= to; o++) if (!drawn.has(o)) return false;
  return s.placeholders === 0;
}

/** The active tab lies inside the strip's visible part. */
async function activeTabInView(page) {
  return page.evaluate(() => {
    const strip = document.querySelector('.compose-tabs').getBoundingClientRect();
    const tab = document.querySelector('.compose-tabs .tab.on').getBoundingClientRect();
    return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
  });
}

scenario(async (t) => {
  await t.fillMailbox(ME, Array.from({ length: NOTES }, (_, i) => ({ data: note(i + 1) })));
  await t.fillMailbox(PEER, []);
  const k = await t.serve();
  await syncedAccount(k, ME, { expect: NOTES });
  for (const [name, email] of CONTACTS) await k.call('AddContact', name, email);
  const gate = {};
  const page = await t.open(k, { before: both(inLanguage('en', { keep: true }), sendGate(gate)) });

  // ---- the mail view stays as it was behind a compose tab ----
  await waitFor(async () => (await listRows(page)).length > 5, { timeout: 20000, what: 'the list drawn' });
  await page.locator('.msglist-scroll').evaluate((el) => {
    el.scrollTop = 1800;
  });
  await waitFor(async () => coversView(await listState(page)), { what: 'the scrolled list drawn' });
  const row = (await listRows(page)).find((r) => r.offset === 26);
  if (!row) throw new Error('row 26 is not drawn after scrolling');
  await page.click('.msglist-scroll .msg-row[data-offset="26"]');
  await readerShows(page, row.subject);
  await page.locator('iframe.message-frame').evaluate((f) => {
    f.dataset.kept = '1';
  });
  const before = await listState(page);

  await page.click('.tb-compose');
  await page.waitForSelector('.compose-form');
  if (await page.locator('.mail-view').isVisible()) throw new Error('the mail view shows through the compose tab');
  await waitFor(async () => (await focusedName(page)) === 'to', { what: 'the focus in To of a new tab' });
  await t.screenshot(page, 'new-tab-en');
  // The window changes size while the tab is in front.
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.click('.compose-tabs .mail-tab');
  await page.waitForSelector('.compose-form', { state: 'detached' });
  const after = await listState(page);
  if (after.top !== before.top) throw new Error(`the list scrolled from ${before.top} to ${after.top}`);
  if (after.active?.offset !== 26) throw new Error(`the open row is ${JSON.stringify(after.active)}, not row 26`);
  if (!coversView(after)) throw new Error(`the list does not fill its view after coming back: ${JSON.stringify(after)}`);
  await readerShows(page, row.subject);
  if ((await page.locator('iframe.message-frame').getAttribute('data-kept')) !== '1') throw new Error('the message frame was built again');
  if (!(await page.frameLocator('iframe.message-frame').locator('body').innerText()).includes('that the reader shows')) throw new Error('the message frame lost its text');
  await t.screenshot(page, 'mail-tab-again-1024');
  await page.setViewportSize({ width: 1400, height: 900 });
  // The list keys act on the list again.
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await listState(page)).active?.offset === 27, { what: 'ArrowDown opening the next row' });
  const next = Number(/(\d+)$/.exec((await listState(page)).active.subject)[1]);
  await readerShows(page, `Weekly note ${next}`);

  // ---- reply and forward: where the writing starts ----
  await page.click('.act[data-action="reply"]');
  await page.waitForSelector('.compose-form');
  if (await field(page, 'to').inputValue() !== `sender${next}@kestro.test`) throw new Error(`reply To "${await field(page, 'to').inputValue()}"`);
  await waitFor(async () => (await focusedName(page)) === 'textbox', { what: 'the focus in the body of a reply' });
  await page.keyboard.type('Thanks, noted.');
  const reply = await textbox(page).innerText();
  if (!/^Thanks, noted\.\s*\n/.test(reply) || reply.indexOf('wrote:') < reply.indexOf('Thanks')) throw new Error(`the reply was typed into "${reply}"`);
  await t.screenshot(page, 'reply-typed-en');
  await page.click('.compose-form .discard');
  await page.click('.compose-form .discard-yes');
  await page.click('.act[data-action="forward"]');
  await page.waitForSelector('.compose-form');
  if (await field(page, 'subject').inputValue() !== `Fwd: Weekly note ${next}`) throw new Error('forward subject');
  await waitFor(async () => (await focusedName(page)) === 'to', { what: 'the focus in To of a forward' });
  if (!(await textbox(page).innerText()).includes(`The body of note ${next},`)) throw new Error('the forward lacks the quote');
  await t.screenshot(page, 'forward-en');
  await page.click('.compose-form .discard');
  await page.click('.compose-form .discard-yes');

  // ---- address suggestions ----
  await page.click('.tb-compose');
  await page.waitForSelector('.compose-form');
  const to = field(page, 'to');
  await to.fill(`${PEER}@kestro.test, `);
  await to.pressSequentially('ann');
  await waitFor(async () => (await options(page).count()) === 4, { what: 'four suggestions for "ann"' });
  const shown = await options(page).allInnerTexts();
  for (const want of ['Ann Lee', 'Joanna Brandt-Vasilescu', 'Hannah Ito', 'annex-team@example.org']) {
    if (!shown.some((s) => s.includes(want))) throw new Error(`no suggestion ${want} in ${JSON.stringify(shown)}`);
  }
  // A contact added without a name shows its address once.
  const nameless = shown.find((s) => s.includes('annex-team'));
  if (nameless.split('annex-team').length !== 2) throw new Error(`the nameless contact shows as "${nameless}"`);
  if ((await options(page).first().getAttribute('aria-selected')) !== 'true') throw new Error('the first suggestion is not highlighted');
  await t.screenshot(page, 'suggestions-en');
  await page.keyboard.press('ArrowUp');
  if ((await options(page).nth(3).getAttribute('aria-selected')) !== 'true') throw new Error('ArrowUp from the first did not wrap to the last');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const chosen = options(page).nth(1);
  if ((await chosen.getAttribute('aria-selected')) !== 'true') throw new Error('ArrowDown did not move to the second suggestion');
  const chosenName = (await chosen.locator('.name').innerText()).trim();
  const chosenEmail = (await chosen.locator('.email').count()) ? (await chosen.locator('.email').innerText()).trim() : '';
  await page.keyboard.press('Enter');
  const entry = chosenEmail ? `${chosenName} <${chosenEmail}>` : chosenName;
  await waitFor(async () => (await to.inputValue()) === `${PEER}@kestro.test, ${entry}, `, { what: `To reading "${PEER}@kestro.test, ${entry}, " (reads "${await to.inputValue()}")` });
  if (await options(page).count()) throw new Error('the suggestions stayed open after Enter');
  if ((await focusedName(page)) !== 'to') throw new Error('Enter took the focus out of To');
  // The nameless contact goes in as its address alone.
  await to.pressSequentially('annex');
  await waitFor(async () => (await options(page).count()) === 1, { what: 'one suggestion for "annex"' });
  await page.keyboard.press('Enter');
  const toLine = `${PEER}@kestro.test, ${entry}, annex-team@example.org, `;
  await waitFor(async () => (await to.inputValue()) === toLine, { what: 'the nameless contact picked' });
  // The mouse picks in Cc; Escape closes the list in Bcc and leaves the text.
  await page.click('.compose-form .toggle');
  await field(page, 'cc').pressSequentially('hann');
  await waitFor(async () => (await options(page).count()) === 1, { what: 'one suggestion for "hann"' });
  await options(page).first().click();
  await waitFor(async () => (await field(page, 'cc').inputValue()) === 'Hannah Ito <hannah.ito@example.jp>, ', { what: 'Cc after the mouse pick' });
  if ((await focusedName(page)) !== 'cc') throw new Error('the mouse pick took the focus out of Cc');
  await field(page, 'bcc').pressSequentially('bob');
  await waitFor(async () => (await options(page).count()) === 1, { what: 'one suggestion for "bob"' });
  await page.keyboard.press('Escape');
  await waitFor(async () => (await options(page).count()) === 0, { what: 'Escape closing the suggestions' });
  if (await field(page, 'bcc').inputValue() !== 'bob') throw new Error('Escape changed the Bcc line');
  if (!(await page.locator('.compose-form').isVisible())) throw new Error('Escape left the compose tab');
  await field(page, 'bcc').fill('');

  // ---- a full form: long addresses, long subject, several attachments, swatches ----
  await field(page, 'subject').fill('Quarterly report for the regional offices, with every appendix and the corrected figures attached');
  await textbox(page).click();
  await page.keyboard.type('Dear all, the figures are in the attachments below.');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.compose-form .attach')]);
  await chooser.setFiles([
    { name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(48000, 1) },
    { name: 'figures-2024-q1-regional-offices-corrected-final-version.xlsx', mimeType: 'application/vnd.ms-excel', buffer: Buffer.alloc(250000, 2) },
    { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(1200, 3) },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('notes\n') },
    { name: 'архив-отчётов.zip', mimeType: 'application/zip', buffer: Buffer.alloc(3000, 4) },
  ]);
  await waitFor(async () => (await page.locator('.compose-form .attachments li').count()) === 5, { what: 'five attachments listed' });
  await page.click('.compose-form .tool[data-cmd="foreColor"]');
  await page.waitForSelector('.swatches');
  const fullTid = await page.locator('.compose-tabs .tab.on').getAttribute('data-tid');

  // ---- many tabs ----
  for (let i = 1; i <= 8; i++) {
    await page.click('.tb-compose');
    await field(page, 'subject').fill(i % 3 === 0 ? '' : `Tab ${i}: a subject long enough to be cut short in the strip of tabs`);
    if (i % 3 === 0) await field(page, 'to').fill(`someone.with.a.long.address.${i}@kestro.test`);
    await waitFor(() => activeTabInView(page), { timeout: 5000, what: `the new tab ${i} in view in the strip` });
  }
  await t.screenshot(page, 'many-tabs-en');
  await page.setViewportSize({ width: 1024, height: 768 });
  // The strip scrolls the active tab back into view when it is resized, a frame or two later.
  await waitFor(() => activeTabInView(page), { timeout: 5000, what: 'the active tab in view at 1024 pixels' });
  await t.screenshot(page, 'many-tabs-en-1024');
  // The missing-recipient line on the last one.
  await field(page, 'to').fill('');
  await page.click('.compose-form .send');
  await waitFor(async () => (await page.locator('.compose-form .error-line').innerText()) === 'Add at least one recipient.', { what: 'the missing-recipient line' });
  await t.screenshot(page, 'no-recipient-en-1024');
  await page.setViewportSize({ width: 1400, height: 900 });

  await page.click(`.compose-tabs .tab[data-tid="${fullTid}"]`);
  await waitFor(() => activeTabInView(page), { timeout: 5000, what: 'the clicked tab in view' });
  await page.click('.compose-form .tool[data-cmd="foreColor"]');
  await t.screenshot(page, 'full-form-en');
  await page.setViewportSize({ width: 1024, height: 768 });
  await t.screenshot(page, 'full-form-en-1024');
  await page.setViewportSize({ width: 1400, height: 900 });
  await waitFor(async () => (await k.call('GetComposeState')).includes('Quarterly report'), { what: 'the tab list saved' });

  for (const lang of ['ro', 'ja']) {
    await page.evaluate((l) => localStorage.setItem('kestro.lang', l), lang);
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
    await page.click(`.compose-tabs .tab[data-tid="${fullTid}"]`);
    await page.click('.compose-form .tool[data-cmd="foreColor"]');
    await t.screenshot(page, `full-form-${lang}`);
    await page.setViewportSize({ width: 1024, height: 768 });
    await t.screenshot(page, `full-form-${lang}-1024`);
    await page.setViewportSize({ width: 1400, height: 900 });
  }

  // ---- the sending state, held until the screenshot is taken ----
  await page.evaluate(() => localStorage.setItem('kestro.lang', 'en'));
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await page.click(`.compose-tabs .tab[data-tid="${fullTid}"]`);
  await field(page, 'to').fill(`${PEER}@kestro.test`);
  // Cc/Bcc hidden: the Cc still typed there is not sent.
  if (!(await field(page, 'cc').inputValue()).includes('hannah.ito')) throw new Error('the restored tab lost its Cc');
  await page.click('.compose-form .toggle');
  gate.hold = true;
  await page.click('.compose-form .send');
  await waitFor(async () => (await page.locator('.compose-form .send').innerText()).includes('Sending…'), { what: 'the sending state' });
  if (!(await page.locator('.compose-form .send').isDisabled()) || !(await field(page, 'subject').isDisabled())) throw new Error('the form stays editable while sending');
  await t.screenshot(page, 'sending-en');
  gate.release();
  await waitFor(async () => (await page.locator(`.compose-tabs .tab[data-tid="${fullTid}"]`).count()) === 0, { timeout: 30000, what: 'the sent tab closed' });
  const got = await waitFor(async () => {
    const m = await t.readMailbox(PEER);
    return m.length === 1 && m;
  }, { timeout: 30000, interval: 500, what: `the message in ${PEER}'s INBOX` });
  const files = leaves(parseMime(got[0].raw)).filter((p) => /attachment/i.test(p.headers['content-disposition'] ?? ''));
  if (files.length !== 5) throw new Error(`${files.length} attachments arrived, not 5`);
  if (/^cc:/im.test(got[0].raw.toString('latin1').split(/\r?\n\r?\n/)[0])) throw new Error('a Cc was sent with the Cc/Bcc fields hidden');
  if (await composeTabs(page).count() !== 9) throw new Error(`${await composeTabs(page).count()} tabs left, not 9`);
});
