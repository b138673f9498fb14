import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/i18n.svelte';
import type { Rule } from '../core/types';
import { newRule, ruleError, ruleLine, ruleText, ruleToSave } from './rules';

const en = (key: string) => lookup('en', key);
const rule = (over: Partial<Rule>): Rule => ({ ...newRule(), id: 'r1', ...over });

describe('a new rule', () => {
  it('starts from the defaults and takes every field of a preset', () => {
    expect(newRule()).toEqual({ id: '', name: '', field: 'from', op: 'contains', value: '', action: 'markRead', moveTo: '', enabled: true });
    expect(newRule({ name: 'Block spam@x.org', value: 'spam@x.org', action: 'delete' }))
      .toMatchObject({ name: 'Block spam@x.org', field: 'from', value: 'spam@x.org', action: 'delete', enabled: true });
  });
});

describe('checking and naming before saving', () => {
  it.each([
    [{ value: '' }, 'rules.errValue'],
    [{ value: '  \t ' }, 'rules.errValue'],
    [{ value: ' ', action: 'move', moveTo: '' }, 'rules.errValue'],
    [{ value: 'ana', action: 'move', moveTo: '' }, 'rules.errMoveTarget'],
    [{ value: 'ana', action: 'move', moveTo: 'Archive' }, ''],
    [{ value: 'ana', action: 'delete' }, ''],
  ])('%j → %j', (over, want) => {
    expect(ruleError(rule(over))).toBe(want);
  });

  it.each([
    [{ name: '', field: 'from', op: 'contains', value: ' ana ' }, 'from contains ana', 'ana'],
    [{ name: '   ', field: 'subject', op: 'equals', value: 'Factura' }, 'subject equals Factura', 'Factura'],
    [{ name: 'Block ana@x.org', value: 'ana@x.org' }, 'Block ana@x.org', 'ana@x.org'],
  ])('%j is stored as %j', (over, name, value) => {
    expect(ruleToSave(rule(over))).toMatchObject({ name, value });
  });

  it('keeps the target folder only for a move', () => {
    expect(ruleToSave(rule({ value: 'a', action: 'move', moveTo: 'Arhivă/2024' })).moveTo).toBe('Arhivă/2024');
    expect(ruleToSave(rule({ value: 'a', action: 'flag', moveTo: 'Arhivă/2024' })).moveTo).toBe('');
  });
});

describe('a listed rule', () => {
  const folders = [{ name: 'INBOX.Arhiva', display: 'Arhiva', total: 0, unread: 0, special: '' }];
  it.each([
    [{ field: 'from', op: 'contains', value: 'ana', action: 'markRead' }, 'From contains „ana" → Mark as read'],
    [{ field: 'subject', op: 'equals', value: 'Hi', action: 'flag' }, 'Subject = „Hi" → Flag'],
    [{ field: 'to', op: 'contains', value: 'x', action: 'move', moveTo: 'INBOX.Arhiva' }, 'To contains „x" → Move to Arhiva'],
    [{ field: 'to', op: 'contains', value: 'x', action: 'move', moveTo: 'Gone' }, 'To contains „x" → Move to Gone'],
    [{ field: 'cc', op: 'regex', value: 'x', action: 'forward' }, 'cc contains „x" → forward'],
  ])('%j reads %j', (over, line) => {
    expect(ruleLine(ruleText(rule(over), en, folders))).toBe(line);
  });
});
