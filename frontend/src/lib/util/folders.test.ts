import { describe, expect, it } from 'vitest';
import type { Folder } from '../core/types';
import { delimiter, folderDepth, folderPath, hasChildren, inboxName, isHidden, isInside, isProtected, pickerFolders, pickInbox, treeRows } from './folders';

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

describe('the tree from the server\'s delimiter and names', () => {
  const g = (name: string, delim: string, extra: Partial<Folder> = {}): Folder => ({
    name, display: name.slice(name.lastIndexOf(delim) + 1), total: 1, unread: 0, special: '', delim, ...extra,
  });
  const rows = (list: Folder[], collapsed: Record<string, boolean> = {}) =>
    treeRows('acc', list, collapsed).map((r) => [r.folder.name, r.depth, r.selectable, r.hasChildren, r.path]);

  it('missing parents become rows that cannot be opened, over several levels, children under them', () => {
    // As the core sorts them: special folders first, then by display name.
    const list = [g('INBOX', '/', { special: 'inbox' }), g('Lists/blinux', '/'), g('Projects/usrp/old', '/'), g('Lists/openwrt', '/'), g('Projects/usrp', '/'), g('Zeta', '/')];
    expect(rows(list)).toEqual([
      ['INBOX', 0, true, false, 'Inbox'],
      ['Lists', 0, false, true, 'Lists'],
      ['Lists/blinux', 1, true, false, 'Lists/blinux'],
      ['Lists/openwrt', 1, true, false, 'Lists/openwrt'],
      ['Projects', 0, false, true, 'Projects'],
      ['Projects/usrp', 1, true, true, 'Projects/usrp'],
      ['Projects/usrp/old', 2, true, false, 'Projects/usrp/old'],
      ['Zeta', 0, true, false, 'Zeta'],
    ]);
  });

  it('a \\Noselect parent the server lists is a row that cannot be opened', () => {
    const list = [g('Work', '.', { noSelect: true, total: 0 }), g('Work.Clients', '.')];
    expect(rows(list)).toEqual([
      ['Work', 0, false, true, 'Work'],
      ['Work.Clients', 1, true, false, 'Work/Clients'],
    ]);
  });

  it('two children of the same name under different parents stay apart', () => {
    const list = [g('A.x.inbox', '.'), g('B.x.inbox', '.')];
    const r = rows(list);
    expect(r.map((x) => x[0])).toEqual(['A', 'A.x', 'A.x.inbox', 'B', 'B.x', 'B.x.inbox']);
    expect(r.filter((x) => x[0].toString().endsWith('inbox')).map((x) => x[4])).toEqual(['A/x/inbox', 'B/x/inbox']);
  });

  it('the delimiter the server told wins over a guess from the names', () => {
    const list = [g('a/b.c', '.'), g('a/b', '.')];
    expect(delimiter(list)).toBe('.');
    expect(rows(list).map((x) => [x[0], x[1]])).toEqual([['a/b', 0], ['a/b.c', 1]]);
  });

  it('a collapsed missing parent hides its subtree', () => {
    const list = [g('Lists/blinux', '/'), g('Lists/openwrt', '/'), g('Other', '/')];
    expect(rows(list, { 'acc:Lists': true }).map((x) => x[0])).toEqual(['Lists', 'Other']);
  });

  it('paths and the move picker: type-ahead over the path, accents aside, parents left out', () => {
    const list = [g('INBOX', '/', { special: 'inbox' }), g('Lists/openwrt', '/'), g('Proiecte/Ședințe', '/'), g('Open', '/')];
    expect(folderPath('INBOX.Work', [g('INBOX.Work', '.')])).toBe('Inbox/Work');
    expect(pickerFolders(list, '').map((f) => f.name)).toEqual(['INBOX', 'Lists/openwrt', 'Proiecte/Ședințe', 'Open']);
    expect(pickerFolders(list, 'open').map((f) => f.name)).toEqual(['Lists/openwrt', 'Open']);
    expect(pickerFolders(list, 'sedin').map((f) => f.name)).toEqual(['Proiecte/Ședințe']);
    expect(pickerFolders(list, 'lists/').map((f) => f.name)).toEqual(['Lists/openwrt']);
    expect(pickerFolders(list, '', 'INBOX').map((f) => f.name)).not.toContain('INBOX');
  });
});

