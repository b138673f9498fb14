// The keyboard map of the mail view: which key does what. The same in the desktop window and in a
// browser; never while text is typed in a field or the editor (those keys are the text's).

export type KeyAction =
  | 'next' | 'prev' | 'extendNext' | 'extendPrev' | 'open' | 'reply' | 'replyAll' | 'forward' | 'archive' | 'delete'
  | 'flag' | 'unread' | 'move' | 'compose' | 'search' | 'close' | 'undo' | 'help';

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  target: EventTarget | null;
}

/** A field, a list box or anything editable has the keys for itself. */
export function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || el.isContentEditable || !!el.closest?.('[contenteditable="true"], [contenteditable=""]');
}

const PLAIN: Record<string, KeyAction> = {
  j: 'next', ArrowDown: 'next', k: 'prev', ArrowUp: 'prev',
  Enter: 'open', o: 'open',
  r: 'reply', a: 'replyAll', f: 'forward', e: 'archive',
  '#': 'delete', Delete: 'delete', Backspace: 'delete',
  s: 'flag', u: 'unread', m: 'move', c: 'compose', '/': 'search', Escape: 'close', '?': 'help',
};

const WITH_CTRL: Record<string, KeyAction> = { n: 'compose', f: 'search', z: 'undo' };

// Keys typed with Shift on most layouts, where Shift is part of the character.
const SHIFTED = new Set(['#', '?', '/']);

/** Enter on a button, link or menu item is that control's own. */
function activates(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  return !!el?.closest?.('button, a[href], summary, [role="button"], [role="menuitem"], [role="treeitem"], [role="tab"]');
}

export function keyAction(e: KeyPress): KeyAction | null {
  if (e.isComposing || isTyping(e.target) || e.altKey) return null;
  if ((e.key === 'Enter' || e.key === ' ') && activates(e.target)) return null;
  if (e.ctrlKey || e.metaKey) return e.shiftKey ? null : (WITH_CTRL[e.key.toLowerCase()] ?? null);
  if (e.shiftKey) {
    if (e.key === 'ArrowDown') return 'extendNext';
    if (e.key === 'ArrowUp') return 'extendPrev';
    if (!SHIFTED.has(e.key)) return null;
  }
  return PLAIN[e.key] ?? null;
}

/** The help overlay's rows: the keys (as shown) and the text key of what they do. */
export const KEY_HELP: { keys: string[]; what: string }[] = [
  { keys: ['j', '↓'], what: 'keys.next' },
  { keys: ['k', '↑'], what: 'keys.prev' },
  { keys: ['Enter', 'o'], what: 'keys.open' },
  { keys: ['r'], what: 'keys.reply' },
  { keys: ['a'], what: 'keys.replyAll' },
  { keys: ['f'], what: 'keys.forward' },
  { keys: ['e'], what: 'keys.archive' },
  { keys: ['#', 'Delete'], what: 'keys.delete' },
  { keys: ['s'], what: 'keys.flag' },
  { keys: ['u'], what: 'keys.unread' },
  { keys: ['m'], what: 'keys.move' },
  { keys: ['c', 'Ctrl+N'], what: 'keys.compose' },
  { keys: ['/', 'Ctrl+F'], what: 'keys.search' },
  { keys: ['Ctrl+Enter'], what: 'keys.send' },
  { keys: ['Ctrl+Z'], what: 'keys.undo' },
  { keys: ['Esc'], what: 'keys.close' },
  { keys: ['?'], what: 'keys.help' },
];
