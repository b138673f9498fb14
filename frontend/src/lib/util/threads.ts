// Conversation grouping by subject.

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
