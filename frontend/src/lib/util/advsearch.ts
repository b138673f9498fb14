// The advanced search form: the query it builds, the call's arguments, and a rule made from it.
import type { Rule } from '../core/types';

export type AdvScope = 'folder' | 'account' | 'all';
export type AdvDate = 'any' | '1d' | '7d' | '30d' | '365d' | 'custom';

export interface AdvForm {
  scope: AdvScope;
  from: string;
  to: string;
  subject: string;
  keywords: string;
  date: AdvDate;
  /** yyyy-mm-dd, or '' */
  dateFrom: string;
  /** yyyy-mm-dd, or '' */
  dateTo: string;
  attachment: boolean;
  read: 'any' | 'read' | 'unread';
  flag: 'any' | 'flagged' | 'unflagged';
  /** KB as typed, '' when empty */
  sizeMin: string;
  /** KB as typed, '' when empty */
  sizeMax: string;
  more: boolean;
}

export function defaultAdvForm(): AdvForm {
  return {
    scope: 'folder',
    from: '',
    to: '',
    subject: '',
    keywords: '',
    date: 'any',
    dateFrom: '',
    dateTo: '',
    attachment: false,
    read: 'any',
    flag: 'any',
    sizeMin: '',
    sizeMax: '',
    more: false,
  };
}

function words(text: string): string[] {
  return (text ?? '').split(/\s+/).filter((w) => w !== '');
}

const pad = (n: number, width: number) => String(n).padStart(width, '0');

function day(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`;
}

/** The start day of a preset, counted in local calendar days from today. */
function presetStart(preset: AdvDate, today: Date): string | null {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  switch (preset) {
    case '1d':
      d.setDate(d.getDate() - 1);
      break;
    case '7d':
      d.setDate(d.getDate() - 7);
      break;
    case '30d':
      d.setDate(d.getDate() - 30);
      break;
    case '365d':
      // One calendar year back; 29 February has no twin and becomes 1 March.
      d.setFullYear(d.getFullYear() - 1);
      break;
    default:
      return null;
  }
  return day(d);
}

/** A day typed into a date field, or null when it is empty or not a yyyy-mm-dd day. */
function typedDay(text: string): string | null {
  const t = (text ?? '').trim();
  return /^\d{4}-\d{2}-\d{2}$/.test(t) ? t : null;
}

/** The search query the form stands for, in the search grammar's words. */
export function advQuery(form: AdvForm, today: Date): string {
  const parts: string[] = [];
  for (const w of words(form.from)) parts.push('from:' + w);
  for (const w of words(form.to)) parts.push('to:' + w);
  for (const w of words(form.subject)) parts.push('subject:' + w);
  const keywords = (form.keywords ?? '').trim();
  if (keywords) parts.push(keywords);
  if (form.attachment) parts.push('has:attachment');
  if (form.read === 'read' || form.read === 'unread') parts.push('is:' + form.read);
  const after = form.date === 'custom' ? typedDay(form.dateFrom) : presetStart(form.date, today);
  const before = form.date === 'custom' ? typedDay(form.dateTo) : null;
  if (after) parts.push('after:' + after);
  if (before) parts.push('before:' + before);
  return parts.join(' ');
}

/** KB as typed to bytes; 0 when empty, unreadable or negative. */
function kbToBytes(text: string | number | null | undefined): number {
  // A number field bound in the page may hand over a number; a comma is a decimal mark for many users.
  const t = String(text ?? '').trim().replace(',', '.');
  if (t === '') return 0;
  const kb = Number(t);
  return Number.isFinite(kb) && kb > 0 ? Math.round(kb * 1024) : 0;
}

export type AdvArgs = [account: string, folder: string, query: string, flag: string, minBytes: number, maxBytes: number];

/** The arguments of the advanced search call. */
export function advArgs(form: AdvForm, currentAccount: string, currentFolder: string, today: Date): AdvArgs {
  return [
    form.scope === 'all' ? '' : currentAccount,
    form.scope === 'folder' ? currentFolder : '',
    advQuery(form, today),
    form.flag === 'flagged' || form.flag === 'unflagged' ? form.flag : '',
    kbToBytes(form.sizeMin),
    kbToBytes(form.sizeMax),
  ];
}

/** A new rule preset from what was searched for: the most specific filled field wins. */
export function ruleFromSearch(form: AdvForm | null, searchText: string): Rule {
  const rule = (field: string, value: string): Rule => ({
    id: '',
    name: '',
    field,
    op: 'contains',
    value,
    action: 'markRead',
    moveTo: '',
    enabled: true,
  });
  const from = (form?.from ?? '').trim();
  if (from) return rule('from', from);
  const subject = (form?.subject ?? '').trim();
  if (subject) return rule('subject', subject);
  const to = (form?.to ?? '').trim();
  if (to) return rule('to', to);
  const value = ((searchText ?? '').trim() || (form?.keywords ?? '')).trim();
  return rule(value.includes('@') ? 'from' : 'subject', value);
}
