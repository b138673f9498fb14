// The contacts panel's list: loaded when the panel opens and again whenever the core says the
// contacts changed while it is open. Only the answer of the latest load is kept.
import { backend } from '../core/bridge';
import type { Contact } from '../core/types';
import { filterContacts } from './contacts';

class ContactsPanel {
  list = $state.raw<Contact[]>([]);
  loading = $state(false);
  filter = $state('');
  private gen = 0;

  readonly shown = $derived(filterContacts(this.list, this.filter));

  /** The panel opened: an empty filter and a fresh list. */
  opened(): Promise<void> {
    this.filter = '';
    this.list = [];
    return this.load();
  }

  async load(): Promise<void> {
    const gen = ++this.gen;
    this.loading = true;
    let list: Contact[];
    try {
      list = (await backend.ListContacts()) ?? [];
    } catch {
      list = [];
    }
    if (gen !== this.gen) return;
    this.list = list;
    this.loading = false;
  }
}

export const contactsPanel = new ContactsPanel();
