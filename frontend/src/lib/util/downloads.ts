// The background download's progress per account, fed by the core's "download" sync events:
// each folder's held/wanted counts (folder "" carries the account's).
import type { SyncEvent } from '../core/types';

export interface Counts {
  n: number;
  total: number;
}

export interface AccountDownload {
  folders: Record<string, Counts>;
  account: Counts | null;
}

export type Downloads = Record<string, AccountDownload>;

/** "1300/3023" as counts; null for anything else. */
export function parseCounts(detail: string): Counts | null {
  const m = /^(\d+)\/(\d+)$/.exec(detail);
  if (!m) return null;
  const n = Number(m[1]);
  const total = Number(m[2]);
  return n <= total ? { n, total } : { n, total: n };
}

/** The state after one event (a new object when it changed, else the same one). */
export function applyDownload(state: Downloads, ev: SyncEvent): Downloads {
  if (ev.phase !== 'download') return state;
  const counts = parseCounts(ev.detail);
  if (!counts) return state;
  const prev = state[ev.accountId] ?? { folders: {}, account: null };
  const next: AccountDownload =
    ev.folder === ''
      ? { ...prev, account: counts }
      : { ...prev, folders: { ...prev.folders, [ev.folder]: counts } };
  return { ...state, [ev.accountId]: next };
}

/** What is still being downloaded of the folder (nothing once it is whole). */
export function folderDownloading(state: Downloads, account: string, folder: string): Counts | null {
  const c = state[account]?.folders[folder];
  return c && c.n < c.total ? c : null;
}

/** The account's total while its download runs (nothing once every folder is whole). */
export function accountDownloading(state: Downloads, account: string): Counts | null {
  const c = state[account]?.account;
  return c && c.n < c.total ? c : null;
}

/**
 * What a search over the scope covered while the download runs: the messages held of those kept
 * (account '' for every account, folder '' for every folder of the account); nothing when it is
 * all local or not yet known.
 */
export function searchCoverage(state: Downloads, account: string, folder: string): Counts | null {
  if (account && folder) return folderDownloading(state, account, folder);
  let n = 0;
  let total = 0;
  for (const [id, d] of Object.entries(state)) {
    if ((account && id !== account) || !d.account) continue;
    n += d.account.n;
    total += d.account.total;
  }
  return n < total ? { n, total } : null;
}
