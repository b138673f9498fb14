// Well-known mail providers and the add-account form's pure logic: filling from a provider or
// from the core's guess, validation, and the record handed to AddAccount.
import type { Account } from '../core/types';

export type ProviderNote = 'appPassword' | 'bridge' | '';

export interface Provider {
  key: string;
  /** Shown as is; the custom row has none (its label is a catalogue text). */
  label: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  /** Web domain whose icon stands for the provider; '' for custom. */
  domain: string;
  note: ProviderNote;
}

export const DEFAULT_IMAP_PORT = 993;
export const DEFAULT_SMTP_PORT = 465;
export const CUSTOM = 'custom';

const row = (
  key: string, label: string, imapHost: string, imapPort: number, smtpHost: string, smtpPort: number,
  domain: string, note: ProviderNote = '',
): Provider => ({ key, label, imapHost, imapPort, smtpHost, smtpPort, domain, note });

export const PROVIDERS: readonly Provider[] = [
  row('gmail', 'Gmail', 'imap.gmail.com', 993, 'smtp.gmail.com', 587, 'gmail.com', 'appPassword'),
  row('yahoo', 'Yahoo', 'imap.mail.yahoo.com', 993, 'smtp.mail.yahoo.com', 465, 'yahoo.com', 'appPassword'),
  row('zoho', 'Zoho', 'imap.zoho.com', 993, 'smtp.zoho.com', 465, 'zoho.com'),
  row('icloud', 'iCloud', 'imap.mail.me.com', 993, 'smtp.mail.me.com', 587, 'icloud.com', 'appPassword'),
  // The bridge program runs on this computer and speaks plain IMAP/SMTP on the loopback address.
  row('proton', 'Proton', '127.0.0.1', 1143, '127.0.0.1', 1025, 'proton.me', 'bridge'),
  row('gmx', 'GMX', 'imap.gmx.com', 993, 'mail.gmx.com', 587, 'gmx.com'),
  row('yandex', 'Yandex', 'imap.yandex.com', 993, 'smtp.yandex.com', 465, 'yandex.com', 'appPassword'),
  row('fastmail', 'Fastmail', 'imap.fastmail.com', 993, 'smtp.fastmail.com', 465, 'fastmail.com', 'appPassword'),
  row('aol', 'AOL', 'imap.aol.com', 993, 'smtp.aol.com', 465, 'aol.com', 'appPassword'),
  row('mailru', 'Mail.ru', 'imap.mail.ru', 993, 'smtp.mail.ru', 465, 'mail.ru'),
  row('webde', 'WEB.DE', 'imap.web.de', 993, 'smtp.web.de', 587, 'web.de'),
  row(CUSTOM, '', '', DEFAULT_IMAP_PORT, '', DEFAULT_SMTP_PORT, ''),
];

export function providerByKey(key: string): Provider | undefined {
  return PROVIDERS.find((p) => p.key === key);
}

/** The catalogue key of the note shown under the provider grid, '' for none. */
export function noteKey(note: ProviderNote | undefined): string {
  return note === 'appPassword' ? 'addacc.appPwNote' : note === 'bridge' ? 'addacc.bridgeNote' : '';
}

/**
 * The add-account form. A port field is null when the user emptied it. `imapPortSet` and
 * `smtpPortSet` say whether the port was typed by the user or given by a provider or a guess:
 * a port still at its default counts as empty, so a later guess may replace it.
 */
export interface AccountForm {
  email: string;
  name: string;
  username: string;
  password: string;
  imapHost: string;
  imapPort: number | null;
  smtpHost: string;
  smtpPort: number | null;
  imapPortSet: boolean;
  smtpPortSet: boolean;
  /** The chosen provider's key, '' before any choice. */
  provider: string;
}

export function emptyForm(): AccountForm {
  return {
    email: '', name: '', username: '', password: '',
    imapHost: '', imapPort: DEFAULT_IMAP_PORT, smtpHost: '', smtpPort: DEFAULT_SMTP_PORT,
    imapPortSet: false, smtpPortSet: false, provider: '',
  };
}

/** Fills both servers from a provider's row; custom empties the servers and resets the ports. */
export function applyProvider(form: AccountForm, key: string): AccountForm {
  const p = providerByKey(key);
  if (!p) return form;
  const fromRow = p.key !== CUSTOM;
  return {
    ...form,
    provider: p.key,
    imapHost: p.imapHost,
    imapPort: p.imapPort,
    smtpHost: p.smtpHost,
    smtpPort: p.smtpPort,
    imapPortSet: fromRow,
    smtpPortSet: fromRow,
  };
}

const portEmpty = (port: number | null, set: boolean) => port == null || !Number.isFinite(port) || !set;
const blank = (s: string) => s.trim() === '';

/** Fills only what is still empty from the core's guess; never what the user filled. */
export function applyGuess(form: AccountForm, guess: Account): AccountForm {
  const next = { ...form };
  if (blank(form.imapHost) && guess.imapHost) next.imapHost = guess.imapHost;
  if (portEmpty(form.imapPort, form.imapPortSet)) {
    next.imapPort = guess.imapPort || DEFAULT_IMAP_PORT;
    next.imapPortSet = guess.imapPort > 0;
  }
  if (blank(form.smtpHost) && guess.smtpHost) next.smtpHost = guess.smtpHost;
  if (portEmpty(form.smtpPort, form.smtpPortSet)) {
    next.smtpPort = guess.smtpPort || DEFAULT_SMTP_PORT;
    next.smtpPortSet = guess.smtpPort > 0;
  }
  if (blank(form.username)) next.username = guess.username || form.email.trim();
  return next;
}

/** '' when the form may be sent, else the catalogue key of the error. */
export function validate(form: AccountForm): '' | 'addacc.errRequired' {
  return blank(form.email) || blank(form.imapHost) || form.password === '' ? 'addacc.errRequired' : '';
}

const portValue = (port: number | null) => (port != null && Number.isFinite(port) ? port : 0);

/** The record for AddAccount; an emptied port travels as 0 (no number). */
export function formToAccount(form: AccountForm): Account {
  return {
    id: '',
    name: form.name.trim(),
    email: form.email.trim(),
    username: form.username.trim(),
    password: form.password,
    authType: 'password',
    clientId: '',
    imapHost: form.imapHost.trim(),
    imapPort: portValue(form.imapPort),
    smtpHost: form.smtpHost.trim(),
    smtpPort: portValue(form.smtpPort),
    color: '',
  };
}
