// The name shown for a folder. The inbox, whose name the core makes up, and special folders that
// still carry a server's default English name read in the interface language; any other name is
// the user's own and shows as the server has it. (Calls to the core always use the server name.)
import type { Folder } from '../core/types';
import { t } from '../i18n/i18n.svelte';

const DEFAULT_NAMES: Record<string, readonly string[]> = {
  sent: ['sent', 'sent items', 'sent messages', 'sent mail'],
  drafts: ['drafts', 'draft'],
  trash: ['trash', 'deleted', 'deleted items', 'deleted messages', 'bin'],
  junk: ['junk', 'spam', 'junk e-mail', 'junk email', 'bulk mail'],
  archive: ['archive', 'archives', 'all mail'],
};

export function folderLabel(f: Pick<Folder, 'name' | 'display' | 'special'> | null | undefined, fallback = ''): string {
  if (!f) return fallback;
  const shown = f.display || f.name;
  if (f.special === 'inbox' || f.name.toLowerCase() === 'inbox') return t('folder.inbox');
  if (DEFAULT_NAMES[f.special]?.includes(shown.toLowerCase())) return t('folder.' + f.special);
  return shown;
}
