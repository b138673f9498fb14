// The interface languages: switching to Romanian through the language menu changes the texts, the
// page's language attribute and the stored choice, which survives a reload; back to English.
// Then the main screen, with a message open, in each of the ten languages at start-up: its own
// catalogue's texts are shown, and nothing in the toolbar, the list head or the reader's actions
// runs out of its box at 1400 and 1024 pixels (measured, and kept as screenshots).
// users: web08
// timeout: 170
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scenario, sourceDir } from './harness.mjs';
import { framePainted, frameText, inLanguage, readerShows, syncedAccount, waitRows } from './ui.mjs';

const USER = 'web08';
const LANGS = ['ro', 'en', 'fr', 'de', 'es', 'it', 'uk', 'ja', 'zh', 'ko'];

/** A text of a language's catalogue, read from its source. */
function text(lang, key) {
  const src = readFileSync(join(sourceDir, 'frontend', 'src', 'lib', 'i18n', 'catalog', `${lang}.ts`), 'utf8');
  const m = new RegExp(`'${key.replace(/\./g, '\\.')}':\\s*'((?:[^'\\\\]|\\\\.)*)'`).exec(src);
  if (!m) throw new Error(`${key} is missing from the ${lang} catalogue`);
  return m[1].replace(/\\(.)/g, '$1');
}

/** Elements whose content is wider than their box, or which end beyond their bar. */
function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const describe = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].filter((c) => !c.startsWith('svelte-')).join('.')} "${e.textContent.trim().slice(0, 40)}"`;
    for (const sel of ['.toolbar', '.list .head', '.reader-actions']) {
      const bar = document.querySelector(sel);
      if (!bar) continue;
      const box = bar.getBoundingClientRect();
      for (const e of bar.querySelectorAll('*')) {
        const r = e.getBoundingClientRect();
        if (!r.width || getComputedStyle(e).visibility === 'hidden') continue;
        if (r.right > box.right + 1 || r.left < box.left - 1) out.push(`${sel}: ${describe(e)} ends outside the bar`);
        else if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== 'visible' && e.children.length === 0) {
          out.push(`${sel}: ${describe(e)} is cut (${e.scrollWidth} > ${e.clientWidth} px)`);
        }
      }
    }
    return out;
  });
}

scenario(async (t) => {
  const files = t.corpus('notmuch-default', [5, 3, 4, 8, 11, 12]);
  await t.fillMailbox(USER, files);
  const k = await t.serve();
  await syncedAccount(k, USER, { expect: files.length });

  const page = await t.open(k, { before: inLanguage('en', { keep: true }) });
  await waitRows(page, files.length);
  const shown = async () => ({
    footer: (await page.locator('.footer .status').innerText()).trim(),
    compose: (await page.locator('.tb-compose').innerText()).replace(/\s+/g, ' ').trim(),
    add: (await page.locator('.tb-add-account').innerText()).trim(),
    lang: await page.evaluate(() => document.documentElement.lang),
    stored: await page.evaluate(() => localStorage.getItem('kestro.lang')),
  });
  const expect = async (lang, what) => {
    const want = { footer: text(lang, 'footer.ready'), compose: text(lang, 'tb.compose'), add: text(lang, 'tb.addAccount'), lang, stored: lang };
    const have = await shown();
    if (JSON.stringify(have) !== JSON.stringify(want)) throw new Error(`${what}: ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
  };
  const choose = async (lang) => {
    await page.click('.tb-lang');
    await page.locator('.lang-menu').waitFor({ timeout: 5000 });
    await page.click(`.lang-menu [data-lang="${lang}"]`);
    await page.locator('.lang-menu').waitFor({ state: 'detached', timeout: 5000 });
  };

  await expect('en', 'at start');
  await choose('ro');
  await expect('ro', 'after choosing Română');
  if (text('ro', 'footer.ready') !== 'Gata' || text('ro', 'tb.compose') !== '✏️ Scrie') throw new Error('the Romanian catalogue lost its fixed texts');
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
  await expect('ro', 'after a reload');
  await choose('en');
  await expect('en', 'back in English');

  // Each language from start-up (stored, then the page loaded afresh), with a message open.
  const problems = [];
  for (const lang of LANGS) {
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.evaluate((l) => localStorage.setItem('kestro.lang', l), lang);
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]', { state: 'attached' });
    await waitRows(page, files.length);
    await page.click('.msglist-scroll .msg-row[data-offset="0"]');
    await readerShows(page, (await page.locator('.msglist-scroll .msg-row[data-offset="0"] .subject').innerText()).trim());
    await frameText(page, /\w/);
    await framePainted(page);
    const footer = (await page.locator('.footer .status').innerText()).trim();
    const compose = (await page.locator('.tb-compose').innerText()).replace(/\s+/g, ' ').trim();
    if (footer !== text(lang, 'footer.ready') || compose !== text(lang, 'tb.compose') || await page.evaluate(() => document.documentElement.lang) !== lang) {
      throw new Error(`${lang}: footer "${footer}", compose "${compose}" are not its catalogue's texts`);
    }
    await t.screenshot(page, `lang-${lang}`);
    for (const o of await overflow(page)) problems.push(`${lang}: ${o}`);
    // A small laptop screen.
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.waitForTimeout(200);
    await t.screenshot(page, `lang-${lang}-1024`);
    for (const o of await overflow(page)) problems.push(`${lang} at 1024 px: ${o}`);
  }
  // Reported for a look at the screenshots; a button pushed out of its bar fails.
  if (problems.length) t.log(`layout notes:\n${problems.join('\n')}`);
  const hard = problems.filter((p) => p.includes('outside the bar'));
  if (hard.length) throw new Error(`elements outside their bars:\n${hard.join('\n')}`);
});
