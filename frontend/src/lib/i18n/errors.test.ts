import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { CoreError, errorText, replyError } from '../core/bridge';
import { CATALOG } from './catalog';
import { i18n } from './i18n.svelte';
import { LANGS } from './languages';

// The codes the core defines, read from its headers so that a new code without a text fails here.
// (The unit tests run in frontend/.)
const header = ['error_codes.h', 'connect_error_codes.h', 'search_error_codes.h', 'mailto_error_codes.h']
  .map((f) => readFileSync(resolve(process.cwd(), '../src/model', f), 'utf8'))
  .join('\n');
const codes = [...header.matchAll(/inline constexpr std::string_view k\w+ = "([^"]+)";/g)].map((m) => m[1]);

describe('error codes of the core', () => {
  afterEach(() => {
    i18n.lang = 'ro';
  });

  it('are read from the header', () => {
    expect(codes.length).toBeGreaterThanOrEqual(15);
    expect(codes).toContain('offline-move');
    expect(new Set(codes).size).toBe(codes.length);
  });

  it.each(LANGS.map((l) => l.code))('each has a text in %s, and no text names a code the core lacks', (lang) => {
    for (const code of codes) expect(CATALOG[lang]['err.' + code], `${lang} err.${code}`).toBeTruthy();
    const worded = Object.keys(CATALOG[lang]).filter((k) => k.startsWith('err.')).map((k) => k.slice(4));
    expect(worded.sort()).toEqual([...codes].sort());
  });

  it('Romanian keeps the core’s own offline refusals', () => {
    expect(CATALOG.ro['err.offline-move']).toBe('nu poți muta mesaje în mod offline');
    expect(CATALOG.ro['err.offline-rules']).toBe('nu poți rula reguli în mod offline');
  });

  it.each([
    ['en', { error: 'nu poți șterge mesaje în mod offline', code: 'offline-delete', detail: '' }, 'You can’t delete messages while offline.'],
    ['ja', { error: 'nu poți șterge mesaje în mod offline', code: 'offline-delete', detail: '' }, 'オフラインではメッセージを削除できません。'],
    ['en', { error: 'login a@b: NO [AUTHENTICATIONFAILED] x', code: 'auth-failed', detail: 'NO [AUTHENTICATIONFAILED] x' },
      'The server refused the sign-in: NO [AUTHENTICATIONFAILED] x'],
    ['de', { error: 'connect h:1: refused', code: 'connect-failed', detail: 'refused' }, 'Keine Verbindung zum Server: refused'],
    ['en', { error: 'autentificare Microsoft: no reply from the browser in time: time limit reached', code: 'microsoft-browser-timeout', detail: 'time limit reached' },
      'The sign-in in the browser was not finished in time; please try again.'],
    ['ja', { error: 'reînnoire token: token request: invalid_client: AADSTS700016', code: 'microsoft-token-refused', detail: 'invalid_client: AADSTS700016' },
      'Microsoft のサインイン サービスが要求を拒否しました: invalid_client: AADSTS700016'],
    // Unknown or missing codes show the core's text.
    ['en', { error: 'disk full', code: 'no-such-code', detail: '' }, 'disk full'],
    ['en', { error: 'disk full' }, 'disk full'],
  ])('in %s, %j reads %s', (lang, reply, want) => {
    i18n.lang = lang as 'en';
    expect(errorText(replyError(reply))).toBe(want);
  });

  it('plain errors and other values keep their text', () => {
    expect(errorText(new Error('x'))).toBe('x');
    expect(errorText('y')).toBe('y');
    expect(new CoreError('t').code).toBe('');
  });
});
