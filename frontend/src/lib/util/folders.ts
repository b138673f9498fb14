// The folder tree of one account, built from the folders' names alone.
import type { Folder } from '../core/types';

type Folders = readonly Folder[] | null | undefined;

export interface TreeRow {
  folder: Folder;
  depth: number;
  hasChildren: boolean;
  collapsed: boolean;
}

/** The hierarchy delimiter the account's names use. */
export function delimiter(folders: Folders): '/' | '.' {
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

/** The rows to draw, in the folders' own order. */
export function treeRows(
  accountId: string,
  folders: Folders,
  collapsed: Readonly<Record<string, boolean>>,
): TreeRow[] {
  const list = folders ?? [];
  const delim = delimiter(list);
  const names = new Set(list.map((f) => f.name));
  // A folder has children exactly when it is a proper prefix of another name: one pass over the
  // prefixes instead of comparing every pair of folders.
  const parents = new Set<string>();
  for (const f of list) for (const p of prefixes(f.name, delim)) parents.add(p);
  const rows: TreeRow[] = [];
  for (const folder of list) {
    if (isHidden(accountId, folder.name, names, delim, collapsed)) continue;
    const children = parents.has(folder.name);
    rows.push({
      folder,
      depth: folderDepth(folder.name, names, delim),
      hasChildren: children,
      collapsed: children && collapsed[collapseKey(accountId, folder.name)] === true,
    });
  }
  return rows;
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
