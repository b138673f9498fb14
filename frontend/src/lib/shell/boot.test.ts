import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../core/bridge';
import App from '../../App.svelte';

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('start-up', () => {
  let app: ReturnType<typeof mount> | undefined;
  afterEach(() => {
    if (app) unmount(app);
    document.body.innerHTML = '';
  });

  it('stays in the boot error form when the core fails, calling nothing else', async () => {
    const calls: string[] = [];
    setTransport(async (method) => {
      calls.push(method);
      if (method === 'WaitReady') throw new Error('open index: locked');
      return null;
    });
    localStorage.setItem('kestro.lang', 'en');
    app = mount(App, { target: document.body });
    for (let i = 0; i < 5; i++) await settle();
    flushSync();
    expect(document.body.textContent).toContain('Failed to start');
    expect(document.body.textContent).toContain('open index: locked');
    expect(new Set(calls)).toEqual(new Set(['UpdateMenu', 'BootMark', 'WaitReady']));
    expect(document.body.dataset.ready).toBeUndefined();
  });
});
