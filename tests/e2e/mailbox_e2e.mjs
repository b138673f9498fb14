// Real messages put into a test mailbox over IMAPS reach the browser front: the account is added
// through the core (password into the test keyring), synchronised from the test Dovecot, listed
// by the core with the corpus subjects, and the page shows the account once it starts.
// users: web01
// timeout: 180
import { readFileSync } from 'node:fs';
import { scenario, waitFor } from './harness.mjs';

const subjectOf = (file) => {
  const head = readFileSync(file, 'latin1').split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]+/g, ' ');
  return /^Subject: *(.*)$/im.exec(head)?.[1].trim();
};

scenario(async (t) => {
  const files = t.corpus('notmuch-default', 8);
  const uids = await t.fillMailbox('web01', files);
  if (uids.length !== files.length || uids.some((u) => !u)) throw new Error(`APPEND gave UIDs ${uids}`);
  // A second fill empties the folder first: the same mailbox on every run.
  await t.fillMailbox('web01', files);

  const k = await t.serve();
  const account = await k.addAccount('web01');
  await k.call('SyncAccount', account.id);
  const list = await waitFor(async () => {
    const l = (await k.call('ListMessages', account.id, 'INBOX')) ?? [];
    return l.length === files.length && l;
  }, { timeout: 30000, what: `${files.length} messages listed in INBOX` });
  const want = files.map(subjectOf).filter(Boolean);
  const have = new Set(list.map((m) => m.subject));
  const missing = want.filter((s) => !have.has(s));
  if (missing.length) throw new Error(`subjects not listed: ${missing.join(' | ')}\nlisted: ${[...have].join(' | ')}`);

  const page = await t.open(k);
  await page.waitForSelector('text=web01', { timeout: 15000 });
  await t.screenshot(page, 'mailbox');
});
