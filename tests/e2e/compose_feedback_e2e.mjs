// What a user writing in Japanese and English meets: the reply's quote line in the interface
// language (never the Romanian one), a forward that starts with the forwarded-message block and
// carries the original's PDF byte for byte (removable in the form), recipients suggested from the
// mail received although the address book is empty, "draft saved at" beside the buttons after a
// save, and Discard asking before it throws typed text away.
// users: web21 web22
// timeout: 240
import { scenario, waitFor } from './harness.mjs';
import { leaves, parseMime, param } from './mime.mjs';
import { inLanguage, readerShows, syncedAccount, waitRows } from './ui.mjs';

const ME = 'web21';
const PEER = 'web22';
const PDF = Buffer.from('%PDF-1.4\n' + Array.from({ length: 400 }, (_, i) => String.fromCharCode(32 + ((i * 13) % 90))).join('') + '\n%%EOF\n', 'latin1');

const ORIGINAL = [
  'From: Bob Builder <bob@kestro.test>',
  `To: ${ME}@kestro.test`,
  'Subject: Invoice 42',
  'Date: Wed, 16 Dec 2026 17:53:00 +0000',
  'Message-ID: <invoice-42@kestro.test>',
  'MIME-Version: 1.0',
  'Content-Type: multipart/mixed; boundary="b1"',
  '',
  '--b1',
  'Content-Type: text/plain; charset=utf-8',
  '',
  'Invoice attached.',
  '--b1',
  'Content-Type: application/pdf; name="invoice-42.pdf"',
  'Content-Disposition: attachment; filename="invoice-42.pdf"',
  'Content-Transfer-Encoding: base64',
  '',
  PDF.toString('base64').replace(/.{76}/g, '$&\n'),
  '--b1--',
  '',
].join('\n');

const field = (page, name) => page.locator(`.compose-form [name="${name}"]`);
const textbox = (page) => page.locator('.compose-form [role="textbox"]');
const tabCount = (page) => page.locator('.compose-tabs .tab[data-tid]').count();

async function discardAsked(page, t, shot) {
  await page.click('.compose-form .discard');
  await page.waitForSelector('.compose-form .confirm');
  if (shot) await t.screenshot(page, shot);
  await page.click('.compose-form .discard-yes');
  await waitFor(async () => (await tabCount(page)) === 0, { what: 'the discarded tab gone' });
}

scenario(async (t) => {
  await t.fillMailbox(ME, [{ data: ORIGINAL }]);
  await t.fillMailbox(PEER, []);
  const k = await t.serve();
  await syncedAccount(k, ME, { expect: 1 });
  const page = await t.open(k, { before: inLanguage('en', { keep: true }) });
  await waitRows(page, 1);
  await page.click('.msglist-scroll .msg-row[data-offset="0"]');
  await readerShows(page, 'Invoice 42');

  // Suggestions from the mail: nobody is in the address book yet, and "bo" finds Bob.
  if ((await k.call('ListContacts')).length !== 0) throw new Error('the address book is not empty');
  await page.click('.tb-compose');
  await page.waitForSelector('.compose-form');
  await field(page, 'to').pressSequentially('bo');
  await waitFor(() => page.locator('.suggestions [role="option"]').count(), { what: 'a suggestion for "bo"' });
  const offered = await page.locator('.suggestions [role="option"]').allInnerTexts();
  if (!offered[0]?.includes('bob@kestro.test')) throw new Error(`suggestions for "bo": ${JSON.stringify(offered)}`);
  await t.screenshot(page, 'suggestions-en');
  await page.keyboard.press('Enter');
  if (!(await field(page, 'to').inputValue()).includes('bob@kestro.test')) throw new Error('the picked suggestion is not in To');
  await discardAsked(page, t);

  // English: "On DATE, Bob Builder <bob@kestro.test> wrote:".
  await page.click('.act[data-action="reply"]');
  await page.waitForSelector('.compose-form');
  const en = await textbox(page).innerText();
  if (!/On .+, Bob Builder <bob@kestro\.test> wrote:/.test(en) || en.includes('a scris')) throw new Error(`the English quote line is "${en}"`);
  await t.screenshot(page, 'reply-en');
  // Discard asks; "keep writing" keeps what was typed.
  await page.click('.compose-form .discard');
  await page.waitForSelector('.compose-form .confirm');
  await page.click('.compose-form .confirm .keep');
  if ((await tabCount(page)) !== 1 || (await page.locator('.compose-form .confirm').count())) throw new Error('keep writing did not keep the tab');
  await discardAsked(page, t, 'discard-question-en');

  // Japanese from here on.
  await page.evaluate(() => localStorage.setItem('kestro.lang', 'ja'));
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await waitRows(page, 1);
  await page.click('.msglist-scroll .msg-row[data-offset="0"]');
  await readerShows(page, 'Invoice 42');
  await page.click('.act[data-action="reply"]');
  await page.waitForSelector('.compose-form');
  const ja = await textbox(page).innerText();
  if (!ja.includes('Bob Builder <bob@kestro.test> さんは書きました:') || ja.includes('a scris')) throw new Error(`the Japanese quote line is "${ja}"`);
  await t.screenshot(page, 'reply-ja');
  await discardAsked(page, t, 'discard-question-ja');

  // Forward: the block in Japanese and the PDF in the list, then sent.
  await page.click('.act[data-action="forward"]');
  await page.waitForSelector('.compose-form');
  await waitFor(() => page.locator('.compose-form .attachments li').count(), { what: 'the forwarded PDF in the list' });
  const listed = await page.locator('.compose-form .attachments li').allInnerTexts();
  if (listed.length !== 1 || !listed[0].includes('invoice-42.pdf')) throw new Error(`the forward lists ${JSON.stringify(listed)}`);
  const body = await textbox(page).innerText();
  for (const want of ['---------- 転送されたメッセージ ---------', '差出人: Bob Builder <bob@kestro.test>', '件名: Invoice 42', 'Invoice attached.']) {
    if (!body.includes(want)) throw new Error(`the forward body lacks "${want}": ${body}`);
  }
  await field(page, 'to').fill(`${PEER}@kestro.test`);
  await t.screenshot(page, 'forward-ja');
  await page.setViewportSize({ width: 1024, height: 700 });
  await t.screenshot(page, 'forward-ja-1024');
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.click('.compose-form .send');
  await waitFor(async () => (await tabCount(page)) === 0, { timeout: 30000, what: 'the forward sent' });
  const got = await waitFor(async () => {
    const msgs = await t.readMailbox(PEER);
    return msgs.length === 1 && msgs;
  }, { timeout: 30000, interval: 500, what: `the forward in ${PEER}'s INBOX` });
  const parts = leaves(parseMime(got[0].raw));
  const pdf = parts.find((p) => /attachment/i.test(p.headers['content-disposition'] ?? ''));
  if (!pdf || !pdf.data.equals(PDF)) throw new Error(`the forwarded PDF differs (${pdf?.data.length} bytes)`);
  if (param(pdf.headers['content-disposition'], 'filename') !== 'invoice-42.pdf' || pdf.type !== 'application/pdf') {
    throw new Error(`the forwarded PDF is ${pdf.headers['content-type']} / ${pdf.headers['content-disposition']}`);
  }
  const text = parts.find((p) => p.type === 'text/plain')?.data.toString('utf8') ?? '';
  if (!text.includes('---------- 転送されたメッセージ ---------') || text.includes('&lt;')) throw new Error(`the text part is "${text}"`);

  // A new message for the saved note.
  await page.click('.tb-compose');
  await page.waitForSelector('.compose-form');
  await field(page, 'to').fill(`${PEER}@kestro.test`);

  // The saved note beside the buttons once the draft is saved (after 15 s of quiet).
  await field(page, 'subject').fill('下書きのテスト');
  await waitFor(async () => /\d\d:\d\d に下書きを保存しました/.test(await page.locator('.compose-form .draft-note').innerText()),
    { timeout: 40000, interval: 500, what: 'the draft-saved note' });
  await t.screenshot(page, 'draft-saved-ja');
  await page.setViewportSize({ width: 1024, height: 700 });
  await t.screenshot(page, 'draft-saved-ja-1024');
});
