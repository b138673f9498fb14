import { describe, expect, it } from 'vitest';
import type { Folder } from '../core/types';
import { delimiter, folderDepth, hasChildren, inboxName, isHidden, isInside, isProtected, pickInbox, treeRows } from './folders';

const f = (name: string, special = ''): Folder => ({ name, display: name, total: 0, unread: 0, special });
const fs = (...names: string[]) => names.map((n) => f(n));

describe('delimiter', () => {
  it.each([
    [['INBOX', 'INBOX.Work', 'Sent'], '.'],
    [['INBOX', '[Gmail]/Sent Mail', 'a.b'], '/'],
    [[], '.'],
  ])('%j → %j', (names, delim) => {
    expect(delimiter(fs(...names))).toBe(delim);
  });
});

describe('folderDepth', () => {
  const names = new Set(['a', 'a/b', 'a/b/c', 'x/y/z', 'x']);
  it.each([
    ['a', 0],
    ['a/b', 1],
    ['a/b/c', 2],
    ['x/y/z', 1], // "x/y" is no folder, so only "x" counts
    ['q/r', 0], // no ancestor exists
  ])('%j → %d', (name, depth) => {
    expect(folderDepth(name, names, '/')).toBe(depth);
  });
});

describe('hasChildren', () => {
  const all = ['Work', 'Work/2024', 'Workshop', 'Archive', 'Archive2/x'];
  it.each([
    ['Work', true],
    ['Workshop', false], // a common prefix without the delimiter is no child
    ['Archive', false],
    ['Work/2024', false],
  ])('%j → %s', (name, yes) => {
    expect(hasChildren(name, all, '/')).toBe(yes);
  });
});

describe('isHidden', () => {
  const names = new Set(['a', 'a/b', 'a/b/c', 'p/q']);
  it.each([
    [{ 'acc:a': true }, 'a/b/c', true], // any collapsed ancestor hides
    [{ 'acc:a/b': true }, 'a/b/c', true],
    [{ 'acc:a/b': true }, 'a/b', false], // a collapsed folder itself stays visible
    [{ 'acc:a': false }, 'a/b', false],
    [{ 'other:a': true }, 'a/b', false], // the key belongs to one account
    [{ 'acc:p': true }, 'p/q', false], // "p" is no folder, so it can't hide anything
  ])('%j hides %j: %s', (collapsed, name, hidden) => {
    expect(isHidden('acc', name, names, '/', collapsed)).toBe(hidden);
  });
});

describe('treeRows', () => {
  const folders = [f('INBOX', 'inbox'), f('INBOX.Work'), f('INBOX.Work.2024'), f('INBOX.Workshop'), f('Sent', 'sent')];
  const view = (collapsed: Record<string, boolean>) =>
    treeRows('acc', folders, collapsed).map((r) => [r.folder.name, r.depth, r.hasChildren, r.collapsed]);

  it('lists every folder with depth and carets when nothing is collapsed', () => {
    expect(view({})).toEqual([
      ['INBOX', 0, true, false],
      ['INBOX.Work', 1, true, false],
      ['INBOX.Work.2024', 2, false, false],
      ['INBOX.Workshop', 1, false, false],
      ['Sent', 0, false, false],
    ]);
  });

  it('hides the whole subtree of a collapsed folder and marks it', () => {
    expect(view({ 'acc:INBOX.Work': true })).toEqual([
      ['INBOX', 0, true, false],
      ['INBOX.Work', 1, true, true],
      ['INBOX.Workshop', 1, false, false],
      ['Sent', 0, false, false],
    ]);
    expect(view({ 'acc:INBOX': true }).map((r) => r[0])).toEqual(['INBOX', 'Sent']);
  });

  it('does not mark a stored collapsed state on a folder without children', () => {
    expect(view({ 'acc:Sent': true }).at(-1)).toEqual(['Sent', 0, false, false]);
  });

  it('agrees with hasChildren and folderDepth on a "/" tree whose levels are all listed', () => {
    const list = fs('[Gmail]', '[Gmail]/Sent', '[Gmail]/All', '[Gmail]/All/x', 'a.b', 'a');
    const names = list.map((x) => x.name);
    for (const row of treeRows('acc', list, {})) {
      expect(row.hasChildren).toBe(hasChildren(row.folder.name, names, '/'));
      expect(row.depth).toBe(folderDepth(row.folder.name, new Set(names), '/'));
    }
  });

  it('takes no folders', () => {
    expect(treeRows('acc', null, {})).toEqual([]);
  });
});

describe('pickInbox and inboxName', () => {
  it.each([
    ['special use first', [f('INBOX'), f('Posteingang', 'inbox')], 'Posteingang', 'Posteingang'],
    ['then the name INBOX', [f('Archive'), f('INBOX')], 'INBOX', 'INBOX'],
    ['then the first folder', [f('Archive'), f('Sent')], 'Archive', 'INBOX'],
    ['the name INBOX when there are none', [], 'INBOX', 'INBOX'],
    ['no folder list', null, 'INBOX', 'INBOX'],
  ])('%s', (_, folders, picked, watched) => {
    expect(pickInbox(folders)).toBe(picked);
    expect(inboxName(folders)).toBe(watched);
  });
});

describe('isInside', () => {
  it.each([
    ['Projects/2025', 'Projects', true],
    ['Projects.2025', 'Projects', true],
    ['Projects/2025/Q1', 'Projects', true],
    ['Projects', 'Projects', false],
    ['Projects 2025', 'Projects', false],
    ['ProjectsOld/x', 'Projects', false],
    ['Other/Projects/x', 'Projects', false],
  ])('%j inside %j → %j', (name, parent, inside) => {
    expect(isInside(name, parent)).toBe(inside);
  });
});

describe('isProtected', () => {
  it.each([
    [f('INBOX', 'inbox'), true],
    [f('Inbox'), true],
    [f('[Gmail]/Sent Mail', 'sent'), true],
    [f('Trash', 'trash'), true],
    [f('Projects'), false],
    [f('INBOX.Projects'), false],
  ])('%j → %j', (folder, prot) => {
    expect(isProtected(folder)).toBe(prot);
  });
});
