import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../core/bridge';
import type { Folder } from '../core/types';
import { status } from '../shell/status.svelte';
import { mail } from './mail.svelte';

// The mail view alone (no shell loaded): what it asks of the rest of the page arrives as events.
const folders: Folder[] = [
  { name: 'INBOX', display: 'Inbox', total: 0, unread: 0, special: 'inbox' },
  { name: 'Drafts', display: 'Drafts', total: 0, unread: 0, special: 'drafts' },
];
let heard: unknown[][];

beforeEach(() => {
  heard = [];
  setTransport(async (method) => {
    if (method === 'ListFolders') return folders;
    if (method === 'ListMessagesRange') return { items: [], total: 0 };
    if (method === 'FolderCount') return 0;
    return null;
  });
  status.offline = true;
  mail.accounts = [
    { id: 'a', email: 'a@x.org' } as never,
    { id: 'b', email: 'b@x.org' } as never,
  ];
  mail.account = 'a';
  mail.folders = { a: folders, b: folders };
  mail.on = {
    statsChanged: () => heard.push(['stats']),
    accountSwitched: (id) => heard.push(['switched', id]),
    draftOpened: async (...args) => void heard.push(['draft', ...args]),
    composeAsked: (preset) => heard.push(['compose', preset]),
    askDeleteForGood: (messages) => heard.push(['forGood', messages.length]),
  };
});

describe('mail view events', () => {
  it('a switch of account is published, with new figures', async () => {
    await mail.switchAccount('b');
    expect(heard).toContainEqual(['switched', 'b']);
    expect(heard).toContainEqual(['stats']);
  });

  it('a draft opens as a compose request, and a new message for the current account', async () => {
    await mail.open('Drafts', 7);
    mail.compose({ to: 'x@y.org' });
    expect(heard).toEqual([['draft', 'a', 'Drafts', 7], ['compose', { accountId: 'a', to: 'x@y.org' }]]);
  });

  it('a failure goes to the shared status line', async () => {
    setTransport(async () => {
      throw new Error('store locked');
    });
    await mail.loadAccounts();
    expect(status.text).toBe('store locked');
  });
});
