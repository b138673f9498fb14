// The contacts panel's list: loaded when the panel opens and again whenever the core says the
// contacts changed while it is open. Only the answer of the latest load is kept. The panel also
// adds, edits and deletes contacts, one form at a time.
import { backend, errorText } from '../core/bridge';
import type { Contact } from '../core/types';
import { t } from '../i18n/i18n.svelte';
import { filterContacts } from './contacts';

/** The add or edit form: the address it edits ('' for a new contact) and the fields. */
export interface ContactForm {
  oldEmail: string;
  name: string;
  email: string;
}

class ContactsPanel {
  list = $state.raw<Contact[]>([]);
  loading = $state(false);
  filter = $state('');
  form = $state<ContactForm | null>(null);
  /** The address whose delete waits for a confirmation. */
  deleting = $state('');
  error = $state('');
  busy = $state(false);
  private gen = 0;

  readonly shown = $derived(filterContacts(this.list, this.filter));

  /** The panel opened: an empty filter and a fresh list. */
  opened(): Promise<void> {
    this.filter = '';
    this.list = [];
    this.form = null;
    this.deleting = '';
    this.error = '';
    return this.load();
  }

  startAdd(): void {
    this.form = { oldEmail: '', name: '', email: this.filter.includes('@') ? this.filter.trim() : '' };
    this.deleting = '';
    this.error = '';
  }

  startEdit(c: Contact): void {
    this.form = { oldEmail: c.email, name: c.name === c.email ? '' : c.name, email: c.email };
    this.deleting = '';
    this.error = '';
  }

  cancel(): void {
    this.form = null;
    this.deleting = '';
    this.error = '';
  }

  /** Saves the form; an address the core refuses, or a failure, stays in the form with its reason. */
  async save(): Promise<void> {
    const f = this.form;
    if (!f || this.busy) return;
    const email = f.email.trim();
    if (!email.includes('@')) {
      this.error = t('contacts.badEmail');
      return;
    }
    const name = f.name.trim();
    this.busy = true;
    try {
      if (f.oldEmail) {
        await backend.UpdateContact(f.oldEmail, name, email);
      } else {
        if (this.list.some((c) => c.email.toLowerCase() === email.toLowerCase())) {
          this.error = t('contacts.exists');
          return;
        }
        await backend.AddContact(name, email);
      }
    } catch (e) {
      this.error = errorText(e);
      return;
    } finally {
      this.busy = false;
    }
    this.form = null;
    this.error = '';
    await this.load();
  }

  askDelete(c: Contact): void {
    this.form = null;
    this.error = '';
    this.deleting = c.email;
  }

  async remove(email: string): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await backend.DeleteContact(email);
    } catch (e) {
      this.error = errorText(e);
      return;
    } finally {
      this.busy = false;
    }
    this.deleting = '';
    this.error = '';
    await this.load();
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
