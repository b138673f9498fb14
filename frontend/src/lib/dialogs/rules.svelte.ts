// The rules dialog's state for one account: its rules, the new-rule form, the error line and the
// count of the last run.
// Made when the dialog opens (for the account current then) and dropped when it closes.
import { backend, errorText } from '../core/bridge';
import type { Rule } from '../core/types';
import { t } from '../i18n/i18n.svelte';
import { mail } from '../mail/mail.svelte';
import { newRule, ruleError, ruleToSave } from './rules';

export class RulesDialog {
  readonly account: string;
  rules = $state<Rule[]>([]);
  loaded = $state(false);
  form = $state<Rule>(newRule());
  error = $state('');
  /** The count of the last run, null before one. */
  ran = $state<number | null>(null);
  /** A save or run is in progress: add and run wait for it. */
  busy = $state(false);

  constructor(account: string, preset?: Partial<Rule> | null) {
    this.account = account;
    this.form = newRule(preset);
  }

  async load(): Promise<void> {
    try {
      this.rules = (await backend.ListRules(this.account)) ?? [];
      this.error = '';
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.loaded = true;
    }
  }

  async toggle(rule: Rule): Promise<void> {
    try {
      await backend.SaveRule(this.account, { ...rule, enabled: !rule.enabled });
      await this.load();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async remove(rule: Rule): Promise<void> {
    try {
      await backend.DeleteRule(this.account, rule.id);
      await this.load();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async add(): Promise<void> {
    if (this.busy) return;
    const invalid = ruleError(this.form);
    if (invalid) {
      this.error = t(invalid);
      return;
    }
    this.error = '';
    this.busy = true;
    try {
      await backend.SaveRule(this.account, ruleToSave(this.form));
      this.form = newRule();
      await this.load();
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.busy = false;
    }
  }

  async runNow(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.ran = null;
    try {
      const n = await backend.ApplyRulesNow(this.account);
      this.ran = n ?? 0;
      this.error = '';
      // Moved, deleted or marked messages: the list (or search) and the unread counts change.
      void mail.refreshView();
      void mail.loadFolders(this.account);
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.busy = false;
    }
  }
}
