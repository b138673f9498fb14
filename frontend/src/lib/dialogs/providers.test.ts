import { describe, expect, it } from 'vitest';
import type { Account } from '../core/types';
import { applyGuess, applyProvider, emptyForm, formToAccount, PROVIDERS, validate, type AccountForm } from './providers';

const guess = (over: Partial<Account> = {}): Account => ({
  id: '', name: '', email: 'ana@example.org', username: 'ana@example.org', authType: 'password', clientId: '',
  imapHost: 'imap.example.org', imapPort: 993, smtpHost: 'smtp.example.org', smtpPort: 465, color: '', ...over,
});
const form = (over: Partial<AccountForm> = {}): AccountForm => ({ ...emptyForm(), email: 'ana@example.org', ...over });

describe('provider table', () => {
  it('keeps the fixed order, ports and notes, then two further services (465, 587) and custom', () => {
    expect(PROVIDERS.map((p) => [p.key, p.imapPort, p.smtpPort, p.note])).toEqual([
      ['gmail', 993, 587, 'appPassword'],
      ['yahoo', 993, 465, 'appPassword'],
      ['zoho', 993, 465, ''],
      ['icloud', 993, 587, 'appPassword'],
      ['proton', 1143, 1025, 'bridge'],
      ['gmx', 993, 587, ''],
      ['yandex', 993, 465, 'appPassword'],
      ['fastmail', 993, 465, 'appPassword'],
      ['aol', 993, 465, 'appPassword'],
      [PROVIDERS[9].key, 993, 465, ''],
      [PROVIDERS[10].key, 993, 587, ''],
      ['custom', 993, 465, ''],
    ]);
    for (const p of PROVIDERS.filter((p) => p.key !== 'custom')) {
      expect(p.label && p.imapHost && p.smtpHost && p.domain, p.key).toBeTruthy();
    }
  });
});

describe('applyProvider', () => {
  it('Gmail fills its servers, custom afterwards empties them and resets the ports', () => {
    const gmail = applyProvider(emptyForm(), 'gmail');
    expect([gmail.imapHost, gmail.imapPort, gmail.smtpHost, gmail.smtpPort]).toEqual(['imap.gmail.com', 993, 'smtp.gmail.com', 587]);
    const custom = applyProvider({ ...gmail, email: 'a@b.c', password: 'pw' }, 'custom');
    expect(custom).toMatchObject({ provider: 'custom', imapHost: '', imapPort: 993, smtpHost: '', smtpPort: 465, email: 'a@b.c', password: 'pw' });
  });

  it('a provider port then survives a guess, a custom default does not', () => {
    const g = guess({ imapHost: 'imap.x.org', imapPort: 143, smtpHost: 'smtp.x.org', smtpPort: 25 });
    expect(applyGuess(applyProvider(form(), 'gmail'), g)).toMatchObject({ imapPort: 993, smtpPort: 587, imapHost: 'imap.gmail.com' });
    expect(applyGuess(applyProvider(form(), 'custom'), g)).toMatchObject({ imapPort: 143, smtpPort: 25, imapHost: 'imap.x.org' });
  });
});

describe('applyGuess', () => {
  it.each<[string, Partial<AccountForm>, Partial<Account>, Partial<AccountForm>]>([
    ['fills an untouched form', {}, {},
      { imapHost: 'imap.example.org', imapPort: 993, smtpHost: 'smtp.example.org', smtpPort: 465, username: 'ana@example.org' }],
    ['takes the guessed ports over untouched defaults', {}, { imapPort: 1143, smtpPort: 587 }, { imapPort: 1143, smtpPort: 587 }],
    ['keeps what the user typed', { imapHost: 'mail.me.org', smtpHost: 'out.me.org', username: 'ana', imapPort: 143, imapPortSet: true, smtpPort: 465, smtpPortSet: true },
      { imapPort: 993, smtpPort: 587 }, { imapHost: 'mail.me.org', smtpHost: 'out.me.org', username: 'ana', imapPort: 143, smtpPort: 465 }],
    ['fills emptied port fields', { imapPort: null, imapPortSet: true, smtpPort: null, smtpPortSet: true }, { smtpPort: 587 },
      { imapPort: 993, smtpPort: 587 }],
    ['falls back to the default ports and the address as user name', {}, { imapHost: '', smtpHost: '', imapPort: 0, smtpPort: 0, username: '' },
      { imapHost: '', smtpHost: '', imapPort: 993, smtpPort: 465, username: 'ana@example.org' }],
  ])('%s', (_, f, g, want) => {
    expect(applyGuess(form(f), guess(g))).toMatchObject(want);
  });

  it('a port filled by a guess is no longer empty for the next one', () => {
    const once = applyGuess(form({ imapHost: 'mail.me.org' }), guess({ imapPort: 143 }));
    expect(applyGuess(once, guess({ imapPort: 1993 })).imapPort).toBe(143);
  });
});

describe('validate', () => {
  it.each<[Partial<AccountForm>, string]>([
    [{ imapHost: 'imap.x', password: 'pw' }, ''],
    [{ imapHost: 'imap.x', password: '' }, 'addacc.errRequired'],
    [{ imapHost: '  ', password: 'pw' }, 'addacc.errRequired'],
    [{ email: ' ', imapHost: 'imap.x', password: 'pw' }, 'addacc.errRequired'],
    [{ imapHost: 'imap.x', password: ' ', smtpHost: '', username: '' }, ''], // a blank is a valid password; SMTP may be empty
  ])('%j → %j', (f, want) => {
    expect(validate(form(f))).toBe(want);
  });
});

describe('formToAccount', () => {
  it('sends a password account, trimmed, with emptied ports as 0', () => {
    const a = formToAccount(form({ email: ' ana@x.org ', name: '', username: 'ana', password: ' pw ', imapHost: 'imap.x.org ', imapPort: null, smtpPort: 587 }));
    expect(a).toEqual({
      id: '', name: '', email: 'ana@x.org', username: 'ana', password: ' pw ', authType: 'password', clientId: '',
      imapHost: 'imap.x.org', imapPort: 0, smtpHost: '', smtpPort: 587, color: '',
    });
  });
});
