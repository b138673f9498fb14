// Conversations: grouping by subject (for rows without IDs), and which messages of an open
// conversation the reader unfolds.

const PREFIXES = /^(\s*(re|fwd|fw|aw|wg|rv|tr|răsp|fwd)\s*:\s*)+/iu;

/** The subject without reply and forward prefixes; a subject-less message is a conversation of its own. */
export function conversationKey(subject: string, folder: string, uid: number): string {
  const key = (subject ?? '').replace(PREFIXES, '').trim().toLowerCase();
  return key || 'u:' + folder + ':' + uid;
}

export interface Conversation<T> {
  key: string;
  items: T[];
}

/** Groups in the order of their first row; with rows newest first, each group starts with its latest. */
export function groupConversations<T extends { subject: string; folder: string; uid: number }>(
  rows: readonly T[],
): Conversation<T>[] {
  const groups = new Map<string, T[]>();
  for (const row of rows) {
    const key = conversationKey(row.subject, row.folder, row.uid);
    const items = groups.get(key);
    if (items) items.push(row);
    else groups.set(key, [row]);
  }
  return Array.from(groups, ([key, items]) => ({ key, items }));
}

/** The message a conversation opens on: its newest unread one, else its newest (messages oldest first). */
export function pickOpen<T extends { seen: boolean }>(messages: readonly T[]): T | undefined {
  for (let i = messages.length - 1; i >= 0; i--) if (!messages[i].seen) return messages[i];
  return messages[messages.length - 1];
}

/** The conversation around its open message: those before it, and those after it, each oldest first. */
export function aroundOpen<T extends { folder: string; uid: number }>(
  messages: readonly T[],
  open: { folder: string; uid: number } | undefined,
): { before: T[]; after: T[]; found: boolean } {
  const at = open ? messages.findIndex((m) => m.uid === open.uid && m.folder === open.folder) : -1;
  if (at < 0) return { before: [...messages], after: [], found: false };
  return { before: messages.slice(0, at), after: messages.slice(at + 1), found: true };
}
