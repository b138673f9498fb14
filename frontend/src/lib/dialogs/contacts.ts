// Filtering the contacts panel's list.
import type { Contact } from '../core/types';

/** The contacts whose name and address, lower-cased, contain the trimmed, lower-cased text. */
export function filterContacts(list: Contact[], text: string): Contact[] {
  const want = text.trim().toLowerCase();
  if (!want) return list;
  return list.filter((c) => `${c.name} ${c.email}`.toLowerCase().includes(want));
}
