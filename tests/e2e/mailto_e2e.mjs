// A mailto: link handed to the running Kestro (`kestro mailto:...`, as the desktop starts its
// handler) opens a compose tab in the open page with every field decoded; a second link opens a
// second tab; a broken link is refused by the start that received it and opens nothing.
// users: web12
// timeout: 150
import { spawnSync } from 'node:child_process';
import { scenario, waitFor } from './harness.mjs';
import { inLanguage } from './ui.mjs';

const field = (page, name) => page.locator(`.compose-form [name="${name}"]`);
const tabCount = (page) => page.locator('.compose-tabs .tab[data-tid]').count();

function mailto(k, uri) {
  const r = spawnSync(k.bin, [uri], { env: k.env, encoding: 'utf8', timeout: 30000 });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

async function expectFields(page, want) {
  for (const [name, value] of Object.entries(want)) {
    const got = await field(page, name).inputValue();
    if (got !== value) throw new Error(`${name} is "${got}", expected "${value}"`);
  }
}

scenario(async (t) => {
  const k = await t.serve();
  await k.addAccount('web12');
  const page = await t.open(k, { before: inLanguage('en', { keep: true }) });

  const first = mailto(k, 'mailto:ana@kestro.test,bob@kestro.test?cc=c%40kestro.test&BCC=d@kestro.test'
    + '&subject=Caf%C3%A9%20%26%20plans%3F&body=Line%20one%0D%0ALine%202%20%3Cb%3E%26%3C%2Fb%3E+100%25');
  if (first.status !== 0) throw new Error(`kestro mailto: exited with ${first.status}: ${first.err}`);
  await page.waitForSelector('.compose-form');
  await waitFor(async () => (await field(page, 'to').inputValue()) !== '', { what: 'the link\'s fields in the form' });
  await expectFields(page, {
    to: 'ana@kestro.test, bob@kestro.test',
    cc: 'c@kestro.test',
    bcc: 'd@kestro.test',
    subject: 'Café & plans?',
  });
  const body = await page.locator('.compose-form [role="textbox"]').innerText();
  if (!body.includes('Line one\nLine 2 <b>&</b>+100%')) throw new Error(`the body is "${body}"`);
  if (await page.locator('.compose-form [role="textbox"] b').count()) throw new Error('the link\'s body became markup');
  await t.screenshot(page, 'mailto-first');

  const second = mailto(k, 'mailto:?to=%22Zoe%20Zed%22%20%3Czoe@kestro.test%3E&subject=Second%20one&from=evil@x.example');
  if (second.status !== 0) throw new Error(`the second link: ${second.err}`);
  await waitFor(async () => (await tabCount(page)) === 2, { what: 'a second compose tab' });
  await waitFor(async () => (await field(page, 'subject').inputValue()) === 'Second one', { what: 'the second tab in front' });
  await expectFields(page, { to: '"Zoe Zed" <zoe@kestro.test>' });

  const broken = mailto(k, 'mailto:x@kestro.test?subject=%zz');
  if (broken.status !== 2 || !broken.err.includes('bad % escape')) throw new Error(`a broken link: ${broken.status} ${broken.err}`);
  await page.waitForTimeout(500);
  if ((await tabCount(page)) !== 2) throw new Error('a broken link opened a tab');
  await t.screenshot(page, 'mailto-second');
});
