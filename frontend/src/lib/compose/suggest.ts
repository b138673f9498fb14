// Address suggestions of the recipient fields: what is being typed after the last comma, the
// contacts that match it, and the field's text after one is picked.
import type { Contact } from '../core/types';

export const MAX_SUGGESTIONS = 8;

/** The entry being typed: the text after the last comma, trimmed and lower-cased. */
export function typedTerm(field: string): string {
  return field.slice(field.lastIndexOf(',') + 1).trim().toLowerCase();
}

/** The first contacts whose address or name contains the typed entry; none for an empty one. */
export function suggestions(contacts: Contact[], field: string, max = MAX_SUGGESTIONS): Contact[] {
  const term = typedTerm(field);
  if (!term) return [];
  const out: Contact[] = [];
  for (const c of contacts) {
    if ((c.email ?? '').toLowerCase().includes(term) || (c.name ?? '').toLowerCase().includes(term)) out.push(c);
    if (out.length >= max) break;
  }
  return out;
}

/**
 * The contact's name, or '' when it has none. A contact added without a name carries its address
 * as the name, which is no name to show or send.
 */
export function contactName(c: Contact): string {
  const name = (c.name ?? '').trim();
  return name.toLowerCase() === (c.email ?? '').trim().toLowerCase() ? '' : name;
}

/** A contact as a recipient entry: `name <address>`, or the address alone. */
export function recipientEntry(c: Contact): string {
  const name = contactName(c);
  return name ? `${name} <${c.email}>` : c.email;
}

/** The field after picking: the text up to its last comma and a blank, the entry and ", ". */
export function pickInto(field: string, c: Contact): string {
  const comma = field.lastIndexOf(',');
  const kept = comma < 0 ? '' : field.slice(0, comma + 1) + ' ';
  return kept + recipientEntry(c) + ', ';
}

/** The highlight moved by one, wrapping around. */
export function moveHighlight(current: number, delta: 1 | -1, count: number): number {
  if (count <= 0) return 0;
  return (current + delta + count) % count;
}
