// The synchronisation log and progress display, fed by the core's sync events.
import type { SyncEvent } from '../core/types';

export type { SyncEvent };

export const LOG_MAX = 300;

export interface SyncLogState {
  /** Newest first, at most LOG_MAX. */
  log: SyncEvent[];
  /** The running synchronisation shown in the footer. */
  progress: SyncEvent | null;
  hasError: boolean;
}

/** The state after one event; the old state is left untouched. */
export function applySyncEvent(state: SyncLogState, ev: SyncEvent): SyncLogState {
  // Progress ticks are frequent and only move the footer's counter.
  if (ev.phase === 'progress') return { ...state, progress: ev };
  const log = [ev, ...state.log];
  if (log.length > LOG_MAX) log.length = LOG_MAX;
  let progress = state.progress;
  if (ev.phase === 'start') progress = ev;
  // Only the end of the folder being shown ends the display; other folders finish independently.
  else if (progress && progress.accountId === ev.accountId && progress.folder === ev.folder) progress = null;
  return { log, progress, hasError: state.hasError || ev.isError };
}

export function logIcon(ev: SyncEvent): string {
  if (ev.isError || ev.phase === 'error') return '⚠';
  return ev.phase === 'done' ? '✓' : '⏳';
}

export interface LogDetail {
  /** Catalogue key to show, or null to show `text` as it is. */
  key: string | null;
  params?: Record<string, string>;
  text?: string;
}

export function logDetailKey(ev: SyncEvent): LogDetail {
  if (ev.isError) return { key: null, text: ev.detail };
  if (ev.phase === 'done') return { key: 'synclog.newCount', params: { n: ev.detail || '0' } };
  if (ev.phase === 'start') return { key: 'synclog.syncing' };
  return { key: null, text: ev.detail };
}

/** The done/total counter of a running synchronisation, when its detail is one. */
export function footerProgressSuffix(ev: SyncEvent | null | undefined): string {
  return ev?.detail?.includes('/') ? ' · ' + ev.detail : '';
}
