import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../core/bridge';
import { shell } from './shell.svelte';
import { ui } from './ui.svelte';

// The data-folder menu item: the desktop window (a WebKit message handler is present) has the
// native folder dialog, a browser gets the typed-path dialog.
function inDesktop(on: boolean) {
  if (on) vi.stubGlobal('webkit', { messageHandlers: { kestro: { postMessage: async () => null } } });
  else vi.unstubAllGlobals();
}

afterEach(() => {
  vi.unstubAllGlobals();
  ui.close();
});

describe('choosing the data folder', () => {
  it.each([
    ['a chosen folder shows where the data went', async () => '/media/usb/Kestro', { dialog: 'dataDir', args: { path: '/media/usb/Kestro' } }],
    ['a cancelled choice shows nothing', async () => '', { dialog: null, args: {} }],
    ['a failure shows the error', async () => Promise.reject(new Error('copiere date: disk full')), { dialog: 'dataDir', args: { error: 'Eroare: copiere date: disk full' } }],
  ])('desktop: %s', async (_, answer, want) => {
    inDesktop(true);
    const calls: string[] = [];
    setTransport(async (method) => {
      calls.push(method);
      return answer();
    });
    await shell.chooseDataDir();
    expect(calls).toEqual(['ChooseDataDir']);
    expect(ui.dialog).toBe(want.dialog);
    if (want.dialog) expect(ui.args).toEqual(want.args);
  });

  it('browser: the folder is typed, nothing is asked of the core yet', async () => {
    inDesktop(false);
    const calls: string[] = [];
    setTransport(async (method) => {
      calls.push(method);
      return null;
    });
    await shell.chooseDataDir();
    expect(calls).toEqual([]);
    expect(ui.dialog).toBe('dataDirPath');
  });
});
