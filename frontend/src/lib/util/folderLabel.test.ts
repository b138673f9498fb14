import { afterEach, describe, expect, it } from 'vitest';
import { i18n } from '../i18n/i18n.svelte';
import { folderLabel } from './folderLabel';

describe('folderLabel', () => {
  afterEach(() => {
    i18n.lang = 'ro';
  });

  it.each([
    ['ja', { name: 'INBOX', display: 'Inbox', special: 'inbox' }, '受信トレイ'],
    ['de', { name: 'INBOX', display: 'Inbox', special: 'inbox' }, 'Posteingang'],
    ['ro', { name: 'INBOX', display: 'Inbox', special: 'inbox' }, 'Inbox'],
    ['de', { name: 'Trash', display: 'Trash', special: 'trash' }, 'Papierkorb'],
    ['fr', { name: 'INBOX.Sent Messages', display: 'Sent Messages', special: 'sent' }, 'Envoyés'],
    // A special folder the user or server named otherwise keeps that name; so does any other folder.
    ['de', { name: 'Gelöscht', display: 'Gelöscht', special: 'trash' }, 'Gelöscht'],
    ['ja', { name: 'Projects/Trash', display: 'Trash', special: '' }, 'Trash'],
    ['en', { name: 'a/b', display: '', special: '' }, 'a/b'],
  ] as const)('in %s, %j reads %s', (lang, f, want) => {
    i18n.lang = lang;
    expect(folderLabel(f)).toBe(want);
  });

  it('no folder record: the fallback', () => {
    expect(folderLabel(undefined, 'INBOX')).toBe('INBOX');
  });
});
