// The signature dialog's state for one account: the HTML and switch as read, then as edited.
import { backend, errorText } from '../core/bridge';
import { t } from '../i18n/i18n.svelte';
import { signatureForm } from './signature';

export class SignatureDialog {
  readonly account: string;
  html = $state('');
  enabled = $state(true);
  loaded = $state(false);
  saving = $state(false);
  error = $state('');

  constructor(account: string) {
    this.account = account;
  }

  async load(): Promise<void> {
    let stored = null;
    try {
      stored = await backend.GetSignature(this.account);
    } catch {
      /* an empty signature, switched on */
    }
    const form = signatureForm(stored);
    this.html = form.html;
    this.enabled = form.enabled;
    this.loaded = true;
  }

  /** True when saved (the dialog then closes). */
  async save(): Promise<boolean> {
    if (this.saving) return false;
    this.saving = true;
    this.error = '';
    try {
      await backend.SaveSignature(this.account, { html: this.html, enabled: this.enabled });
      return true;
    } catch (e) {
      this.error = t('sig.errSave') + errorText(e);
      return false;
    } finally {
      this.saving = false;
    }
  }
}
