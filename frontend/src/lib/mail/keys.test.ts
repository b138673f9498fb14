import { describe, expect, it } from 'vitest';
import { keyAction, KEY_HELP, type KeyPress } from './keys';
import { CATALOG } from '../i18n/catalog';
import { LANGS } from '../i18n/languages';

function press(key: string, mods: Partial<KeyPress> = {}, target: EventTarget | null = document.body): KeyPress {
  return { key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target, ...mods };
}

describe('keyboard map', () => {
  it.each([
    ['j', {}, 'next'], ['ArrowDown', {}, 'next'], ['k', {}, 'prev'], ['ArrowUp', {}, 'prev'],
    ['ArrowDown', { shiftKey: true }, 'extendNext'], ['ArrowUp', { shiftKey: true }, 'extendPrev'],
    ['Enter', {}, 'open'], ['o', {}, 'open'], ['r', {}, 'reply'], ['a', {}, 'replyAll'], ['f', {}, 'forward'],
    ['e', {}, 'archive'], ['#', { shiftKey: true }, 'delete'], ['Delete', {}, 'delete'], ['s', {}, 'flag'],
    ['u', {}, 'unread'], ['m', {}, 'move'], ['c', {}, 'compose'], ['n', { ctrlKey: true }, 'compose'],
    ['N', { metaKey: true }, 'compose'], ['/', {}, 'search'], ['f', { ctrlKey: true }, 'search'],
    ['z', { ctrlKey: true }, 'undo'], ['Escape', {}, 'close'], ['?', { shiftKey: true }, 'help'],
    // Not ours: other modifiers, capitals typed with Shift, unmapped keys.
    ['r', { ctrlKey: true }, null], ['j', { altKey: true }, null], ['R', { shiftKey: true }, null],
    ['z', { ctrlKey: true, shiftKey: true }, null], ['x', {}, null], ['j', { isComposing: true }, null],
  ] as const)('%s %j → %s', (key, mods, action) => {
    expect(keyAction(press(key, mods))).toBe(action);
  });

  it('never acts while text is typed in a field or the editor', () => {
    const fields = [
      document.createElement('input'),
      document.createElement('textarea'),
      document.createElement('select'),
    ];
    const editor = document.createElement('div');
    editor.setAttribute('contenteditable', 'true');
    const inner = document.createElement('p');
    editor.append(inner);
    document.body.append(editor);
    for (const target of [...fields, editor, inner])
      for (const [key, mods] of [['j', {}], ['#', { shiftKey: true }], ['Delete', {}], ['z', { ctrlKey: true }], ['Escape', {}], ['/', {}]] as const)
        expect(keyAction(press(key, mods, target)), `${key} in ${target.nodeName}`).toBeNull();
    editor.remove();
  });

  it('leaves Enter to the button, link or menu item it is pressed on', () => {
    const button = document.createElement('button');
    const item = document.createElement('div');
    item.setAttribute('role', 'menuitem');
    expect(keyAction(press('Enter', {}, button))).toBeNull();
    expect(keyAction(press('Enter', {}, item))).toBeNull();
    expect(keyAction(press('j', {}, button))).toBe('next');
  });

  it('has its help in every language', () => {
    for (const { code } of LANGS) for (const row of KEY_HELP) expect(CATALOG[code][row.what], `${code} ${row.what}`).toBeTruthy();
  });
});
