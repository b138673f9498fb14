// The folder tree of one account, built from the folders' names alone.
import type { Folder } from '../core/types';

type Folders = readonly Folder[] | null | undefined;

export interface TreeRow {
  folder: Folder;
  depth: number;
  hasChildren: boolean;
  collapsed: boolean;
  /** False for a parent that holds no messages (\\Noselect, or not listed at all). */
  selectable: boolean;
  /** The levels from the top, joined by "/" ("Lists/openwrt"). */
  path: string;
}

/** The hierarchy delimiter of the account's names: the one the server reported, else a guess. */
export function delimiter(folders: Folders): string {
  const told = (folders ?? []).find((f) => f.delim)?.delim;
  if (told) return told;
  return (folders ?? []).some((f) => f.name.includes('/')) ? '/' : '.';
}

/** The proper prefixes of a name cut at the delimiter, shortest first ("a/b/c" → "a", "a/b"). */
function prefixes(name: string, delim: string): string[] {
  const out: string[] = [];
  for (let i = name.indexOf(delim); i >= 0; i = name.indexOf(delim, i + 1)) out.push(name.slice(0, i));
  return out;
}

function collapseKey(accountId: string, name: string): string {
  return accountId + ':' + name;
}

/** How many of the name's ancestors exist as folders (a missing level doesn't indent). */
export function folderDepth(name: string, names: ReadonlySet<string>, delim: string): number {
  return prefixes(name, delim).filter((p) => names.has(p)).length;
}

export function hasChildren(name: string, allNames: readonly string[], delim: string): boolean {
  const head = name + delim;
  return allNames.some((n) => n.startsWith(head));
}

/** Hidden while any existing ancestor folder is collapsed. */
export function isHidden(
  accountId: string,
  name: string,
  names: ReadonlySet<string>,
  delim: string,
  collapsed: Readonly<Record<string, boolean>>,
): boolean {
  return prefixes(name, delim).some((p) => names.has(p) && collapsed[collapseKey(accountId, p)] === true);
}

/** The levels of a name, the inbox as the word the user knows. */
function levels(name: string, delim: string): string[] {
  const parts = delim ? name.split(delim) : [name];
  if (parts[0].toUpperCase() === 'INBOX') parts[0] = 'Inbox';
  return parts;
}

/** The folder's full path as shown ("Lists/openwrt"), whatever the server's delimiter. */
export function folderPath(name: string, folders: Folders): string {
  return levels(name, delimiter(folders)).join('/');
}

/**
 * The rows to draw: children under their parents, parents the server does not list (or lists as
 * \\Noselect) as rows that can't be opened, the folders of one parent in the order given (the
 * core puts the special folders first). A collapsed parent hides everything below it.
 */
export function treeRows(
  accountId: string,
  folders: Folders,
  collapsed: Readonly<Record<string, boolean>>,
): TreeRow[] {
  const list = folders ?? [];
  const delim = delimiter(list);
  const listed = new Set(list.map((f) => f.name));
  const byName = new Map<string, Folder>();
  const order: string[] = [];
  const add = (f: Folder) => {
    if (byName.has(f.name)) return;
    byName.set(f.name, f);
    order.push(f.name);
  };
  for (const f of list) {
    // A missing parent stands where its first child does in the order.
    for (const p of prefixes(f.name, delim))
      if (!listed.has(p))
        add({ name: p, display: p.slice(p.lastIndexOf(delim) + 1), total: 0, unread: 0, special: '', delim, noSelect: true });
    add(f);
  }
  const children = new Map<string, string[]>();
  for (const name of order) {
    const ps = prefixes(name, delim);
    const parent = ps.length ? ps[ps.length - 1] : '';
    const kids = children.get(parent);
    if (kids) kids.push(name);
    else children.set(parent, [name]);
  }
  const rows: TreeRow[] = [];
  const walk = (parent: string, depth: number) => {
    for (const name of children.get(parent) ?? []) {
      const folder = byName.get(name)!;
      const kids = children.has(name);
      const shut = kids && collapsed[collapseKey(accountId, name)] === true;
      rows.push({ folder, depth, hasChildren: kids, collapsed: shut, selectable: !folder.noSelect, path: levels(name, delim).join('/') });
      if (!shut) walk(name, depth + 1);
    }
  };
  walk('', 0);
  return rows;
}

/** The folders a message can be moved to, narrowed by typed text (any part of the path, case and
 *  accents aside), in tree order; names that start with the text first. */
export function pickerFolders(folders: Folders, text: string, exclude = ''): Folder[] {
  const fold = (s: string) => s.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase();
  const want = fold(text.trim());
  const rows = treeRows('', folders, {}).filter((r) => r.selectable && r.folder.name !== exclude);
  if (!want) return rows.map((r) => r.folder);
  const starts = rows.filter((r) => fold(r.folder.display || r.folder.name).startsWith(want));
  const inside = rows.filter((r) => !starts.includes(r) && fold(r.path).includes(want));
  return [...starts, ...inside].map((r) => r.folder);
}

/** The folder an account opens on. */
export function pickInbox(folders: Folders): string {
  const list = folders ?? [];
  return (
    list.find((f) => f.special === 'inbox')?.name ??
    list.find((f) => f.name === 'INBOX')?.name ??
    list[0]?.name ??
    'INBOX'
  );
}

/** The inbox to watch for new mail; the name "INBOX" when the folders don't say. */
export function inboxName(folders: Folders): string {
  return (folders ?? []).find((f) => f.special === 'inbox')?.name ?? 'INBOX';
}

/** A folder anywhere below the parent: the parent's name followed by "/" or "." (the server's
 *  delimiter is not known here). */
export function isInside(name: string, parent: string): boolean {
  return name.startsWith(parent + '/') || name.startsWith(parent + '.');
}

/** The inbox and the special folders, which are never renamed or deleted. */
export function isProtected(f: Folder): boolean {
  return !!f.special || f.name.toUpperCase() === 'INBOX';
}
