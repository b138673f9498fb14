import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../core/bridge';
import { t } from '../i18n/i18n.svelte';
import { mail } from '../mail/mail.svelte';
import { shell } from '../shell/shell.svelte';
import { compose, DRAFT_QUIET_MS, LIST_SAVE_MS, MAIL_TAB } from './compose.svelte';

type Answer = unknown | ((...args: unknown[]) => unknown);
let calls: [string, unknown[]][];
let answers: Record<string, Answer>;

const callsOf = (m: string) => calls.filter(([n]) => n === m).map(([, a]) => a);

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  answers = { GetSignature: { html: '', enabled: false }, ListContacts: [], ListMessagesRange: { items: [], total: 0 }, FolderCount: 0, ListFolders: [] };
  setTransport(async (method, args) => {
    calls.push([method, args]);
    const a = answers[method];
    const v = typeof a === 'function' ? (a as (...x: unknown[]) => unknown)(...args) : a;
    if (v instanceof Error) throw v;
    return v;
  });
  mail.account = 'acc1';
  mail.accounts = [{ id: 'acc1', name: 'Me', email: 'me@work.ro' } as never, { id: 'acc2', name: '', email: 'other@x.org' } as never];
  compose.tabs = [];
  compose.active = MAIL_TAB;
  shell.status = '';
});

afterEach(() => {
  vi.useRealTimers();
});

async function newTab(preset = {}) {
  compose.open(preset);
  await flush();
  return compose.current!;
}

describe('opening and saving the list', () => {
  it('opens a tab in front and saves the list at once; typing saves it after the quiet time', async () => {
    const tab = await newTab({ to: 'bob@x.org' });
    expect(compose.active).toBe(tab.tid);
    expect(tab).toMatchObject({ accountId: 'acc1', to: 'bob@x.org', draftUid: 0, sigApplied: true, touched: false });
    expect(callsOf('SetComposeState')).toHaveLength(1);
    compose.setField(tab, 'subject', 'H');
    vi.advanceTimersByTime(LIST_SAVE_MS / 2);
    compose.setField(tab, 'subject', 'Hi');
    vi.advanceTimersByTime(LIST_SAVE_MS - 1);
    expect(callsOf('SetComposeState')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    const saved = JSON.parse(callsOf('SetComposeState')[1][0] as string);
    expect(saved).toMatchObject([{ tid: tab.tid, subject: 'Hi', touched: true }]);
  });

  it('restores a saved list with the mail tab in front, and ignores one that does not parse', async () => {
    answers.GetComposeState = '[{"tid":"t1-1","accountId":"acc1","subject":"A"},{"tid":"t1-2","accountId":"acc1","subject":"B"}]';
    await compose.restore();
    expect(compose.tabs.map((x) => x.subject)).toEqual(['A', 'B']);
    expect(compose.active).toBe(MAIL_TAB);
    compose.tabs = [];
    answers.GetComposeState = '[{"tid":';
    await compose.restore();
    expect(compose.tabs).toEqual([]);
    answers.GetComposeState = new Error('no store');
    await compose.restore();
    expect(compose.tabs).toEqual([]);
  });
});

describe('signature', () => {
  it('is added once, and follows a sender change only while the body is untouched', async () => {
    answers.GetSignature = (acc: unknown) => ({ html: acc === 'acc1' ? 'Sig One' : 'Sig Two', enabled: true });
    const tab = await newTab({ html: '<p>q</p>' });
    expect(tab.html).toBe('<p>q</p><br><br>--<br>Sig One');
    expect(tab.sigBase).toBe('<p>q</p>');
    await compose.setAccount(tab, 'acc2');
    expect(tab.html).toBe('<p>q</p><br><br>--<br>Sig Two');
    compose.setField(tab, 'html', tab.html + 'typed');
    await compose.setAccount(tab, 'acc1');
    expect(tab.html).toBe('<p>q</p><br><br>--<br>Sig Twotyped');
    // Shown again later: the signature is not added a second time.
    await compose.show(MAIL_TAB);
    await compose.show(tab.tid);
    expect(tab.html).toBe('<p>q</p><br><br>--<br>Sig Twotyped');
  });

  it('an account without a signature swaps it out for the bare body', async () => {
    answers.GetSignature = (acc: unknown) => (acc === 'acc1' ? { html: 'Sig', enabled: true } : new Error('none'));
    const tab = await newTab();
    await compose.setAccount(tab, 'acc2');
    expect(tab.html).toBe('');
  });
});

describe('drafts', () => {
  it('saves after 15 s of quiet and passes the previous UID the next time', async () => {
    let next = 40;
    answers.SaveDraft = () => ++next;
    const tab = await newTab();
    compose.setField(tab, 'to', 'bob@x.org');
    vi.advanceTimersByTime(DRAFT_QUIET_MS - 1);
    compose.setField(tab, 'subject', 'Plan');
    vi.advanceTimersByTime(DRAFT_QUIET_MS - 1);
    expect(callsOf('SaveDraft')).toEqual([]);
    vi.advanceTimersByTime(1);
    await flush();
    expect(callsOf('SaveDraft')).toEqual([[expect.objectContaining({ to: 'bob@x.org', subject: 'Plan' }), 0]]);
    expect(tab.draftUid).toBe(41);
    compose.setField(tab, 'subject', 'Plan B');
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    await flush();
    expect(callsOf('SaveDraft')[1][1]).toBe(41);
    expect(tab.draftUid).toBe(42);
  });

  it('notes when each save was made, and why one failed until a later save succeeds', async () => {
    answers.SaveDraft = new Error('NO [OVERQUOTA] Quota exceeded');
    const tab = await newTab();
    compose.setField(tab, 'to', 'bob@x.org');
    expect(compose.notes[tab.tid]).toBeUndefined();
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    await flush();
    expect(compose.notes[tab.tid]).toEqual({ error: 'NO [OVERQUOTA] Quota exceeded' });
    // No change, no retry; the next change saves again after the quiet time.
    vi.advanceTimersByTime(DRAFT_QUIET_MS * 2);
    expect(callsOf('SaveDraft')).toHaveLength(1);
    answers.SaveDraft = 9;
    vi.setSystemTime(new Date(2026, 11, 17, 12, 3, 30));
    compose.setField(tab, 'subject', 'Plan');
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    await flush();
    expect(callsOf('SaveDraft')).toHaveLength(2);
    expect(compose.notes[tab.tid]).toEqual({ savedAt: new Date(2026, 11, 17, 12, 3, 45).getTime() });
    // A core without a Drafts folder saves nothing and says so by UID 0: the note stays as it was.
    answers.SaveDraft = 0;
    compose.setField(tab, 'subject', 'Plan B');
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    await flush();
    expect(compose.notes[tab.tid]).toEqual({ savedAt: new Date(2026, 11, 17, 12, 3, 45).getTime() });
    compose.discard(tab);
    expect(compose.notes[tab.tid]).toBeUndefined();
  });

  it('a close during a save waits for it and replaces the draft it made', async () => {
    const first = deferred<number>();
    answers.SaveDraft = () => first.promise;
    const tab = await newTab();
    compose.setField(tab, 'to', 'bob@x.org');
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    await flush();
    compose.setField(tab, 'subject', 'later words');
    const closed = compose.close(tab);
    expect(compose.tabs).toEqual([]);
    expect(callsOf('SaveDraft')).toHaveLength(1);
    answers.SaveDraft = 8;
    first.resolve(7);
    await closed;
    expect(callsOf('SaveDraft')).toEqual([[expect.objectContaining({ subject: '' }), 0], [expect.objectContaining({ subject: 'later words' }), 7]]);
    expect(callsOf('DeleteDraft')).toEqual([]);
  });

  it.each(['send', 'discard'] as const)('a save answering after a %s deletes the draft it made', async (how) => {
    const pending = deferred<number>();
    answers.SaveDraft = () => pending.promise;
    const tab = await newTab();
    compose.setField(tab, 'to', 'bob@x.org');
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    await flush();
    expect(callsOf('SaveDraft')).toHaveLength(1);
    if (how === 'send') await compose.send(tab);
    else compose.discard(tab);
    expect(compose.tabs).toEqual([]);
    pending.resolve(9);
    await flush();
    expect(callsOf('DeleteDraft')).toEqual([['acc1', 9]]);
  });

  it('a close saves only what was typed in', async () => {
    answers.SaveDraft = 5;
    const untouched = await newTab({ to: 'bob@x.org' });
    await compose.close(untouched);
    const emptied = await newTab();
    compose.setField(emptied, 'subject', ' ');
    await compose.close(emptied);
    expect(callsOf('SaveDraft')).toEqual([]);
    expect(compose.active).toBe(MAIL_TAB);
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    expect(callsOf('SaveDraft')).toEqual([]);
  });

  it('reopening a draft makes a tab of it once; the second time it is made active', async () => {
    answers.GetMessage = {
      meta: { uid: 12, to: 'bob@x.org', subject: 'Draft' }, cc: 'c@x.org', html: '', text: 'a < b',
      attachments: [{ filename: 'a.bin', contentType: '', size: 0 }, { filename: 'b.txt', contentType: 'text/plain', size: 3 }],
    };
    answers.AttachmentDataURI = (_a: unknown, _f: unknown, _u: unknown, i: unknown) => (i === 0 ? 'data:;base64,AAE=' : new Error('gone'));
    await compose.openDraft('acc1', 'Drafts', 12);
    const tab = compose.current!;
    expect(tab).toMatchObject({
      to: 'bob@x.org', cc: 'c@x.org', bcc: '', subject: 'Draft', html: '<pre>a &lt; b</pre>', draftUid: 12, sigApplied: true, touched: false, sigBase: '',
      attachments: [{ filename: 'a.bin', contentType: 'application/octet-stream', content: 'AAE=', size: 0 }],
    });
    expect(compose.form.showCopies).toBe(true);
    await compose.show(MAIL_TAB);
    await compose.openDraft('acc1', 'Drafts', 12);
    expect(compose.tabs).toHaveLength(1);
    expect(compose.active).toBe(tab.tid);
    expect(callsOf('GetMessage')).toHaveLength(1);
  });
});

describe('sending', () => {
  it('needs a recipient', async () => {
    const tab = await newTab();
    await compose.send(tab);
    expect(compose.form.error).toBe(t('compose.needRecipient'));
    expect(callsOf('SendMessage')).toEqual([]);
  });

  it('sends no copies while they are hidden, then closes the tab and deletes its draft', async () => {
    const tab = await newTab({ to: 'bob@x.org', cc: 'c@x.org' });
    tab.draftUid = 4;
    expect(compose.form.showCopies).toBe(true);
    compose.toggleCopies();
    await compose.send(tab);
    expect(callsOf('SendMessage')).toEqual([[expect.objectContaining({ to: 'bob@x.org', cc: '', bcc: '' })]]);
    expect(compose.tabs).toEqual([]);
    expect(compose.active).toBe(MAIL_TAB);
    expect(callsOf('DeleteDraft')).toEqual([['acc1', 4]]);
    expect(shell.status).toBe('Mesaj trimis ✓');
    vi.advanceTimersByTime(3000);
    expect(shell.status).toBe('');
    vi.advanceTimersByTime(DRAFT_QUIET_MS);
    expect(callsOf('SaveDraft')).toEqual([]);
  });

  it('discard asks first when the tab has content, and only a confirmation discards', async () => {
    const empty = await newTab();
    compose.askDiscard(empty);
    expect(compose.tabs).toEqual([]);
    expect(compose.form.confirmDiscard).toBe(false);

    const tab = await newTab();
    compose.setField(tab, 'html', '<div>Half a thought</div>');
    tab.draftUid = 7;
    compose.askDiscard(tab);
    expect(compose.form.confirmDiscard).toBe(true);
    expect(compose.tabs).toHaveLength(1);
    compose.keepWriting();
    expect(compose.form.confirmDiscard).toBe(false);
    expect(tab.html).toBe('<div>Half a thought</div>');
    compose.askDiscard(tab);
    compose.discard(tab);
    expect(compose.tabs).toEqual([]);
    expect(callsOf('DeleteDraft')).toEqual([['acc1', 7]]);
  });

  it('a refused send shows why and keeps the tab', async () => {
    answers.SendMessage = new Error('554 5.7.1 recipient rejected');
    const tab = await newTab({ to: 'nobody@x.org' });
    await compose.send(tab);
    expect(compose.form.error).toBe(t('compose.sendFailed') + '554 5.7.1 recipient rejected');
    expect(compose.tabs).toHaveLength(1);
    expect(compose.sending[tab.tid]).toBeUndefined();
  });
});

describe('suggestions', () => {
  it('picks the highlighted contact into the field and counts as a change', async () => {
    answers.SuggestAddresses = [{ name: 'Ann Lee', email: 'ann@x.org' }, { name: '', email: 'joanne@y.org' }];
    const tab = await newTab();
    compose.setField(tab, 'to', 'bob@x.org, jo');
    compose.suggest('to', tab.to);
    expect(compose.form.suggestions.map((c) => c.email)).toEqual(['joanne@y.org']);
    compose.setField(tab, 'to', 'bob@x.org, ann');
    compose.suggest('to', tab.to);
    expect(compose.form.suggestions.map((c) => c.email)).toEqual(['ann@x.org', 'joanne@y.org']);
    compose.moveHighlight(-1);
    compose.pick(tab, 'to');
    expect(tab.to).toBe('bob@x.org, joanne@y.org, ');
    expect(compose.form.suggestField).toBe('');
    expect(tab.touched).toBe(true);
  });

  it('come from the core in its order (people written to and heard from first), or from the address book when that fails', async () => {
    answers.SuggestAddresses = [{ name: 'Bob Builder', email: 'bob@kestro.test' }, { name: 'Bo Ek', email: 'bo@z.org' }];
    answers.ListContacts = [{ name: 'Boris', email: 'boris@y.org' }];
    let tab = await newTab();
    compose.suggest('to', 'bo');
    expect(compose.form.suggestions.map((c) => c.email)).toEqual(['bob@kestro.test', 'bo@z.org']);
    compose.discard(tab);
    answers.SuggestAddresses = new Error('msgindex: closed');
    tab = await newTab();
    compose.suggest('to', 'bo');
    expect(compose.form.suggestions.map((c) => c.email)).toEqual(['boris@y.org']);
  });

  it('follow contacts that arrive after the user typed, unless the field was left', async () => {
    const late = deferred<unknown>();
    answers.SuggestAddresses = () => late.promise;
    let tab = await newTab();
    compose.suggest('to', 'bo');
    expect(compose.form.suggestions).toEqual([]);
    late.resolve([{ name: 'Bob Builder', email: 'bob@kestro.test' }]);
    await flush();
    expect(compose.form.suggestField).toBe('to');
    expect(compose.form.suggestions.map((c) => c.email)).toEqual(['bob@kestro.test']);
    compose.discard(tab);
    const left = deferred<unknown>();
    answers.SuggestAddresses = () => left.promise;
    tab = await newTab();
    compose.suggest('cc', 'bo');
    compose.closeSuggestions();
    left.resolve([{ name: 'Bob Builder', email: 'bob@kestro.test' }]);
    await flush();
    expect(compose.form.suggestions).toEqual([]);
  });
});
