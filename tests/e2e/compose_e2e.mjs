// Writing in compose tabs: reply to all leaves the user out; a message with an attachment from the
// file chooser and a pasted picture reaches another mailbox with the file's bytes and the picture
// as an inline cid part, and the recipient's reader shows the picture; a recipient the server
// refuses shows the reason and keeps the tab; the form and the tab strip in English, Romanian and
// Japanese, at 1400 and 1024 pixels.
// users: web11 web12
// timeout: 240
import { crc32, deflateSync } from 'node:zlib';
import { scenario, waitFor } from './harness.mjs';
import { leaves, param, parseMime } from './mime.mjs';
import { frameText, inLanguage, readerShows, syncedAccount, waitRows } from './ui.mjs';

const ME = 'web11';
const PEER = 'web12';

const ORIGINAL = [
  'From: Ana Pop <ana@kestro.test>',
  'To: Web Eleven <WEB11@kestro.test>, Bob <bob@kestro.test>',
  'Cc: dan@kestro.test, web11@KESTRO.test',
  'Subject: Plan for Monday',
  'Date: Mon, 06 May 2024 09:00:00 +0000',
  'Message-ID: <plan-1@kestro.test>',
  'MIME-Version: 1.0',
  'Content-Type: text/plain; charset=utf-8',
  '',
  'Shall we meet at ten?',
  '',
].join('\n');

/** A PNG of one colour, big enough to be seen on a screenshot. */
function solidPNG(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

const PICTURE_WIDTH = 96;
const PNG = solidPNG(PICTURE_WIDTH, 48, [196, 49, 75]).toString('base64');
const ATTACHMENT = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7 + 3) % 256));

const field = (page, name) => page.locator(`.compose-form [name="${name}"]`);

async function tabCount(page) {
  return page.locator('.compose-tabs .tab[data-tid]').count();
}

scenario(async (t) => {
  await t.fillMailbox(ME, [{ data: ORIGINAL }]);
  await t.fillMailbox(PEER, []);
  const k = await t.serve();
  await syncedAccount(k, ME, { expect: 1 });
  const page = await t.open(k, { before: inLanguage('en', { keep: true }) });

  // Reply to all: the sender in To, everyone else in Cc, the user's own address in no letter case.
  await waitRows(page, 1);
  await page.click('.msglist-scroll .msg-row[data-offset="0"]');
  await readerShows(page, 'Plan for Monday');
  await page.click('.act[data-action="replyAll"]');
  await page.waitForSelector('.compose-form');
  if (await field(page, 'to').inputValue() !== 'ana@kestro.test') throw new Error(`reply-all To is "${await field(page, 'to').inputValue()}"`);
  const cc = await field(page, 'cc').inputValue();
  const entries = cc.split(',').map((e) => e.trim().toLowerCase());
  if (entries.length !== 2 || !entries[0].includes('bob@kestro.test') || entries[1] !== 'dan@kestro.test') throw new Error(`reply-all Cc is "${cc}"`);
  if (await field(page, 'subject').inputValue() !== 'Re: Plan for Monday') throw new Error('reply-all subject');
  const quote = await page.locator('.compose-form [role="textbox"]').innerText();
  if (!quote.includes('Shall we meet at ten?')) throw new Error(`the reply quotes "${quote}"`);
  await t.screenshot(page, 'reply-all-en');
  // A reply has content: Discard asks first.
  await page.click('.compose-form .discard');
  await page.click('.compose-form .discard-yes');
  await waitFor(async () => (await tabCount(page)) === 0 && (await page.locator('.compose-tabs').count()) === 0, { what: 'the discarded reply gone with the strip' });

  // A new message with a file from the chooser and a pasted picture.
  await page.click('.tb-compose');
  await page.waitForSelector('.compose-form');
  await field(page, 'to').fill(`${PEER}@kestro.test`);
  await field(page, 'subject').fill('Pictures from the trip');
  const body = page.locator('.compose-form [role="textbox"]');
  await body.click();
  await page.keyboard.type('Here is the map: ');
  await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], 'map.png', { type: 'image/png' }));
    const area = document.querySelector('.compose-form [role="textbox"]');
    area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, PNG);
  await waitFor(() => page.locator('.compose-form [role="textbox"] img[src^="data:image/png;base64,"]').count(), { what: 'the pasted picture in the body' });
  // Pasted HTML with a script and a handler: nothing of it runs.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/html', '<b>pasted</b><img src="x" onerror="window.__ran=1"><script>window.__ran=2</script>');
    document.querySelector('.compose-form [role="textbox"]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.waitForTimeout(300);
  if (await page.evaluate(() => window.__ran)) throw new Error('pasted HTML ran script in the page');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.compose-form .attach')]);
  if (!chooser.isMultiple()) throw new Error('the attachment choice takes one file only');
  await chooser.setFiles({ name: 'route-with-a-rather-long-name-for-the-list-of-attachments.bin', mimeType: 'application/octet-stream', buffer: ATTACHMENT });
  await waitFor(() => page.locator('.compose-form .attachments li').count(), { what: 'the attachment in the list' });
  const chip = await page.locator('.compose-form .attachments li').innerText();
  if (!chip.includes('2.9 KB')) throw new Error(`attachment chip "${chip}"`);
  await t.screenshot(page, 'new-message-en');
  await page.setViewportSize({ width: 1024, height: 768 });
  await t.screenshot(page, 'new-message-en-1024');
  await page.setViewportSize({ width: 1400, height: 900 });

  await page.click('.compose-form .send');
  await waitFor(async () => (await tabCount(page)) === 0, { timeout: 30000, what: 'the sent tab closed' });
  await waitFor(async () => (await page.locator('.footer .left').innerText()).includes('Message sent ✓'), { what: 'the sent notice in the footer' });

  const got = await waitFor(async () => {
    const msgs = await t.readMailbox(PEER);
    return msgs.length === 1 && msgs;
  }, { timeout: 30000, interval: 500, what: `the message in ${PEER}'s INBOX` });
  const tree = parseMime(got[0].raw);
  const parts = leaves(tree);
  const att = parts.find((p) => /attachment/i.test(p.headers['content-disposition'] ?? ''));
  if (!att || !att.data.equals(ATTACHMENT)) throw new Error(`attachment bytes differ (${att?.data.length} bytes received)`);
  if (param(att.headers['content-disposition'], 'filename') !== 'route-with-a-rather-long-name-for-the-list-of-attachments.bin') {
    throw new Error(`attachment name ${att.headers['content-disposition']}`);
  }
  const img = parts.find((p) => p.type === 'image/png');
  if (!img || !/inline/i.test(img.headers['content-disposition'] ?? '') || !img.data.equals(Buffer.from(PNG, 'base64'))) throw new Error('no inline PNG part with the pasted bytes');
  const cid = /<([^>]+)>/.exec(img.headers['content-id'] ?? '')?.[1];
  const html = parts.find((p) => p.type === 'text/html')?.data.toString('utf8') ?? '';
  if (!cid || !html.includes(`src="cid:${cid}"`) || html.includes('data:image')) throw new Error(`the HTML does not refer to the picture by cid ${cid}: ${html}`);
  if (!tree.parts?.some((p) => p.type === 'multipart/related')) throw new Error('no multipart/related body');
  if (!html.includes('<b>pasted</b>') || /onerror|<script/i.test(html)) throw new Error(`pasted HTML arrived as ${html}`);

  // The recipient reads it in a program of their own: the picture inline in the reader's frame.
  const peer = await t.serve();
  await syncedAccount(peer, PEER, { expect: 1 });
  const peerPage = await t.open(peer, { before: inLanguage('en') });
  await waitRows(peerPage, 1);
  await peerPage.click('.msglist-scroll .msg-row[data-offset="0"]');
  await readerShows(peerPage, 'Pictures from the trip');
  await frameText(peerPage, 'Here is the map:');
  const picture = peerPage.frameLocator('iframe.message-frame').locator('img[src^="data:image/png"]');
  const width = await waitFor(() => picture.evaluate((img) => img.complete && img.naturalWidth, null, { timeout: 1000 }).catch(() => 0),
    { what: 'the picture loaded in the reader frame' });
  if (width !== PICTURE_WIDTH) throw new Error(`the picture in the reader frame is ${width} pixels wide, not ${PICTURE_WIDTH}`);
  await t.screenshot(peerPage, 'received-picture-en');
  // A forward carries the picture in its body and the attached file in its list, once each.
  await peerPage.click('.act[data-action="forward"]');
  await peerPage.waitForSelector('.compose-form [role="textbox"] img[src^="data:image/png;base64,"]');
  await waitFor(() => peerPage.locator('.compose-form .attachments li').count(), { what: 'the forwarded attachment in the list' });
  const forwarded = await peerPage.locator('.compose-form .attachments li').allInnerTexts();
  if (forwarded.length !== 1 || !forwarded[0].includes('route-with-a-rather-long-name')) throw new Error(`the forward lists ${JSON.stringify(forwarded)}`);
  if (!(await peerPage.locator('.compose-form [role="textbox"]').innerText()).includes('---------- Forwarded message ---------')) throw new Error('no forwarded-message block');
  await t.screenshot(peerPage, 'forward-picture-en');
  await peerPage.click('.compose-form .discard');
  await peerPage.click('.compose-form .discard-yes');

  // A recipient the server refuses: the reason under the form, the tab kept.
  await page.click('.tb-compose');
  await field(page, 'to').fill('nobody-here@kestro.test');
  await field(page, 'subject').fill('A rather long subject line that will not fit in the tab strip at all, so it ends in an ellipsis');
  await page.click('.compose-form .send');
  await waitFor(async () => (await page.locator('.compose-form .error-line').innerText()).startsWith('Send failed: '), { timeout: 30000, what: 'the send failure line' });
  const failure = await page.locator('.compose-form .error-line').innerText();
  if (!/nobody-here|reject|5\.\d\.\d/i.test(failure)) throw new Error(`the failure line gives no reason: "${failure}"`);
  if (await tabCount(page) !== 1) throw new Error('the refused message lost its tab');
  await t.screenshot(page, 'send-failed-en');
  await waitFor(async () => (await k.call('GetComposeState')).includes('nobody-here@kestro.test'), { what: 'the tab list saved with the typed fields' });

  // The same screen in Romanian and Japanese (the tabs come back from the saved list).
  for (const lang of ['ro', 'ja']) {
    await page.evaluate((l) => localStorage.setItem('kestro.lang', l), lang);
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
    await page.click('.compose-tabs .tab[data-tid]');
    if (await field(page, 'to').inputValue() !== 'nobody-here@kestro.test') throw new Error('the restored tab lost its To line');
    await page.click('.compose-form .toggle');
    await t.screenshot(page, `form-${lang}`);
    await page.setViewportSize({ width: 1024, height: 700 });
    await t.screenshot(page, `form-${lang}-1024`);
    await page.setViewportSize({ width: 1400, height: 900 });
  }
});
