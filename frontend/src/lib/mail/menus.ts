// The message, folder and account context menus of the mail view.
import type { Folder, MessageMeta } from '../core/types';
import { t, tn } from '../i18n/i18n.svelte';
import { shell } from '../shell/shell.svelte';
import { ui, type MenuItem } from '../shell/ui.svelte';
import { replyTo } from '../reader/reader.svelte';
import { isProtected } from '../util/folders';
import { folderLabel } from '../util/folderLabel';
import { mail } from './mail.svelte';

export const DRAG_TYPE = 'application/x-kestro-msg';

/** The move submenu: own folders, a new folder, then every other account's folders. */
function moveItems(account: string, folder: string): MenuItem[] {
  const items: MenuItem[] = (mail.folders[account] ?? [])
    .filter((f) => f.name !== folder)
    .map((f) => ({ id: 'move', label: folderLabel(f), value: f.name }));
  items.push({ id: 'move', label: t('menu.newFolderInline'), value: '__new' });
  for (const a of mail.accounts) {
    const fs = mail.folders[a.id] ?? [];
    if (a.id === account || fs.length === 0) continue;
    items.push({ header: true, label: a.name || a.email });
    for (const f of fs) items.push({ id: 'move', label: folderLabel(f), value: `${a.id}\n${f.name}` });
  }
  return items;
}

export function messageMenu(e: MouseEvent, m: MessageMeta, offset: number | null): void {
  e.preventDefault();
  if (offset !== null && mail.selection.has(offset) && mail.selection.size > 1) {
    ui.openMenu(
      e.clientX,
      e.clientY,
      [
        { id: 'deleteSel', label: tn('count.deleteN', mail.selection.size), icon: '🗑️', danger: true },
        { divider: true },
        { id: 'clearSel', label: t('menu.clearSel'), icon: '✕' },
      ],
      (id) => (id === 'deleteSel' ? void mail.deleteSelected() : mail.clearSelection()),
    );
    return;
  }
  const account = m.accountId || mail.account;
  mail.selectedUid = m.uid;
  ui.openMenu(
    e.clientX,
    e.clientY,
    [
      { id: 'open', label: t('menu.open'), icon: '📖' },
      { id: 'reply', label: t('menu.reply'), icon: '↩' },
      { id: 'replyAll', label: t('menu.replyAll'), icon: '↩↩' },
      { id: 'forward', label: t('menu.forward'), icon: '↪' },
      { divider: true },
      m.seen
        ? { id: 'unread', label: t('menu.markUnread'), icon: '✉️' }
        : { id: 'read', label: t('menu.markRead'), icon: '📭' },
      m.flagged
        ? { id: 'unflag', label: t('menu.removeFlag'), icon: '☆' }
        : { id: 'flag', label: t('menu.addFlag'), icon: '★' },
      { id: 'move', label: t('menu.moveTo'), icon: '📁', sub: moveItems(account, m.folder) },
      { divider: true },
      { id: 'archive', label: t('menu.archive'), icon: '🗄️' },
      { id: 'delete', label: t('menu.delete'), icon: '🗑️', danger: true },
    ],
    (id, value) => void messageAction(id, value, { ...m, accountId: account }),
  );
}

async function messageAction(id: string, value: string | undefined, m: MessageMeta): Promise<void> {
  switch (id) {
    case 'open':
      return mail.open(m.folder, m.uid, m.accountId);
    case 'reply':
    case 'replyAll':
    case 'forward':
      await mail.open(m.folder, m.uid, m.accountId);
      if (mail.body?.meta.uid === m.uid) await replyTo(id);
      return;
    case 'read':
    case 'unread':
      return mail.setSeen(m, id === 'read');
    case 'flag':
    case 'unflag':
      return mail.setFlag(m, id === 'flag');
    case 'move': {
      if (!value) return;
      if (value === '__new') return ui.open('newFolder', { account: mail.account });
      const nl = value.indexOf('\n');
      return nl < 0 ? mail.move(m, m.accountId, value) : mail.move(m, value.slice(0, nl), value.slice(nl + 1));
    }
    case 'archive':
      return mail.archive(m);
    case 'delete':
      return mail.deleteOne(m);
  }
}

/** A folder's menu items. Renaming and deleting stay in view, greyed with the reason, for the
 *  inbox and special folders and while offline. */
export function folderMenuItems(f: Folder, offline: boolean): MenuItem[] {
  const refused = isProtected(f) ? t('fmenu.specialHint') : offline ? t('fmenu.offlineHint') : undefined;
  const items: MenuItem[] = [
    { id: 'new', label: t('fmenu.new'), icon: '➕' },
    { id: 'refresh', label: t('fmenu.refresh'), icon: '⟳' },
    { divider: true },
    { id: 'rename', label: t('fmenu.rename'), icon: '✎', disabled: !!refused, hint: refused },
    { id: 'delete', label: t('fmenu.delete'), icon: '🗑️', danger: true, disabled: !!refused, hint: refused },
  ];
  if (f.special === 'trash' || f.special === 'junk')
    items.push({ divider: true }, { id: 'empty', label: t('fmenu.empty'), icon: '🗑️', danger: true });
  return items;
}

export function folderMenu(e: MouseEvent, account: string, f: Folder): void {
  e.preventDefault();
  ui.openMenu(e.clientX, e.clientY, folderMenuItems(f, shell.offline), (id) => {
    if (id === 'new') ui.open('newFolder', { account });
    else if (id === 'refresh') void mail.selectFolder(account, f.name);
    else if (id === 'rename') ui.open('renameFolder', { account, folder: f.name });
    else if (id === 'delete') ui.open('deleteFolder', { account, folder: f.name });
    else if (id === 'empty') ui.open('emptyFolder', { account, folder: f.name, display: folderLabel(f) });
  });
}

export function accountMenu(e: MouseEvent, account: string): void {
  e.preventDefault();
  ui.openMenu(
    e.clientX,
    e.clientY,
    [
      { id: 'signature', label: t('amenu.signature'), icon: '✒️' },
      { id: 'rules', label: t('amenu.rules'), icon: '⚙️' },
      { id: 'newFolder', label: t('amenu.newFolder'), icon: '➕' },
      { id: 'dataDir', label: t('amenu.dataDir'), icon: '📂' },
      { divider: true },
      { id: 'delete', label: t('amenu.delete'), icon: '🗑️', danger: true },
    ],
    (id) => {
      mail.account = account;
      if (id === 'signature') ui.open('signature', { account });
      else if (id === 'rules') ui.open('rules', { account });
      else if (id === 'newFolder') ui.open('newFolder', { account });
      else if (id === 'dataDir') void shell.chooseDataDir();
      else if (id === 'delete') ui.open('deleteAccount', { account });
    },
  );
}

// ---- drag and drop ----

export function dragStart(e: DragEvent, m: MessageMeta): void {
  if (!e.dataTransfer) return;
  e.dataTransfer.setData(DRAG_TYPE, JSON.stringify({ a: m.accountId || mail.account, f: m.folder, u: m.uid }));
  e.dataTransfer.effectAllowed = 'move';
}

export function accepts(e: DragEvent): boolean {
  return !!e.dataTransfer && [...e.dataTransfer.types].includes(DRAG_TYPE);
}

export async function drop(e: DragEvent, account: string, folder: string): Promise<void> {
  e.preventDefault();
  mail.dragKey = '';
  let d: { a?: unknown; f?: unknown; u?: unknown };
  try {
    d = JSON.parse(e.dataTransfer?.getData(DRAG_TYPE) ?? '');
  } catch {
    return;
  }
  if (typeof d.a !== 'string' || typeof d.f !== 'string' || typeof d.u !== 'number') return;
  const row = { accountId: d.a, folder: d.f, uid: d.u } as MessageMeta;
  await mail.move(row, account, folder);
}
