// The rules dialog's pure parts: the choices of the form, a new rule and its preset, checking and
// naming a rule before it is saved, and the one-line text of a stored rule.
import type { Folder, Rule } from '../core/types';

export const RULE_FIELDS = [
  ['from', 'rules.fieldFrom'],
  ['to', 'rules.fieldTo'],
  ['subject', 'rules.fieldSubject'],
] as const;

export const RULE_OPS = [
  ['contains', 'rules.contains'],
  ['equals', 'rules.equals'],
] as const;

/** The actions as offered in the form (a verb phrase each). */
export const RULE_ACTIONS = [
  ['markRead', 'rules.actMarkRead'],
  ['markUnread', 'rules.actMarkUnread'],
  ['flag', 'rules.actAddFlag'],
  ['move', 'rules.actMoveFolder'],
  ['delete', 'rules.actDelete'],
] as const;

/** The actions as shown in the list, where "move" is followed by its folder. */
const LISTED_ACTIONS: Record<string, string> = {
  markRead: 'rules.actMarkRead',
  markUnread: 'rules.actMarkUnread',
  flag: 'rules.actFlag',
  move: 'rules.actMove',
  delete: 'rules.actDelete',
};

const FIELD_KEYS: Record<string, string> = Object.fromEntries(RULE_FIELDS);

/** A new rule's form: the defaults, with the preset's fields over them. */
export function newRule(preset?: Partial<Rule> | null): Rule {
  return {
    id: '',
    name: '',
    field: 'from',
    op: 'contains',
    value: '',
    action: 'markRead',
    moveTo: '',
    enabled: true,
    ...(preset ?? {}),
  };
}

/** The key of the form's error, or '' when the rule may be saved. */
export function ruleError(r: Rule): '' | 'rules.errValue' | 'rules.errMoveTarget' {
  if (!r.value.trim()) return 'rules.errValue';
  if (r.action === 'move' && !r.moveTo) return 'rules.errMoveTarget';
  return '';
}

/** The rule as stored: value trimmed (the core compares it trimmed), a blank name built. */
export function ruleToSave(r: Rule): Rule {
  const value = r.value.trim();
  const name = r.name.trim() ? r.name : `${r.field} ${r.op} ${value}`;
  return { ...r, value, name, moveTo: r.action === 'move' ? r.moveTo : '' };
}

export interface RuleText {
  field: string;
  op: string;
  value: string;
  action: string;
}

/**
 * The parts of a listed rule: field label, operator ("=" for equals), the quoted value and the
 * action (with its target folder for "move", by display name when the folder is known). Unknown
 * fields and actions show as they are stored.
 */
export function ruleText(r: Rule, t: (key: string) => string, folders: Folder[] = []): RuleText {
  const fieldKey = FIELD_KEYS[r.field];
  const actionKey = LISTED_ACTIONS[r.action];
  let action = actionKey ? t(actionKey) : r.action;
  if (r.action === 'move') {
    const target = folders.find((f) => f.name === r.moveTo);
    action += ' ' + (target?.display || r.moveTo);
  }
  return {
    field: fieldKey ? t(fieldKey) : r.field,
    op: r.op === 'equals' ? '=' : t('rules.contains'),
    value: `„${r.value}"`,
    action,
  };
}

/** The whole line, as read aloud or given as a tooltip. */
export function ruleLine(p: RuleText): string {
  return `${p.field} ${p.op} ${p.value} → ${p.action}`;
}
