import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { setTransport } from '../../lib/core/bridge';
import { ui } from '../../lib/shell/ui.svelte';
import Toolbar from './Toolbar.svelte';

// The menu button stands in for the native menu bar: a browser has it, the desktop window not.
let shown: ReturnType<typeof mount> | null = null;

function show(desktop: boolean): HTMLElement {
  if (desktop) vi.stubGlobal('webkit', { messageHandlers: { kestro: { postMessage: async () => null } } });
  setTransport(async () => null);
  const target = document.createElement('div');
  document.body.append(target);
  shown = mount(Toolbar, { target });
  flushSync();
  return target;
}

afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  ui.closeMenu();
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

describe('toolbar menu button', () => {
  it('is absent in the desktop window', () => {
    expect(show(true).querySelector('.tb-menu')).toBeNull();
  });

  it('in a browser opens the application menu from the button', () => {
    const button = show(false).querySelector<HTMLButtonElement>('.tb-menu')!;
    expect(button.getAttribute('aria-expanded')).toBe('false');
    button.click();
    flushSync();
    expect(ui.menu?.opener).toBe(button);
    expect(ui.menu?.items.some((i) => i.id === 'settings')).toBe(true);
    expect(button.getAttribute('aria-expanded')).toBe('true');
  });
});
