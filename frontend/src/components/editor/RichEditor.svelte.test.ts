import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import RichEditor from './RichEditor.svelte';

let target: HTMLElement;
let shown: ReturnType<typeof mount> | null = null;
let exec: ReturnType<typeof vi.fn>;
const props = $state({ html: '', onchange: vi.fn(), label: 'Body' });

function area(): HTMLElement {
  return target.querySelector('[role="textbox"]') as HTMLElement;
}

beforeEach(() => {
  target = document.createElement('div');
  document.body.append(target);
  props.html = '';
  props.onchange = vi.fn();
  // The test DOM has no editing commands: record them, and carry out insertHTML plainly.
  exec = vi.fn((cmd: string, _ui: boolean, value?: string) => {
    if (cmd === 'insertHTML') area().insertAdjacentHTML('beforeend', value ?? '');
    return true;
  });
  (document as unknown as { execCommand: unknown }).execCommand = exec;
  shown = mount(RichEditor, { target, props });
  flushSync();
});

afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  target.remove();
});

describe('rich editor', () => {
  it('shows an outside value cleaned, and takes a new one only while it has no focus', () => {
    props.html = '<p>Hi</p><img src="https://t.example/p.gif" onerror="alert(1)"><script>alert(2)</script>';
    flushSync();
    expect(area().innerHTML).toBe('<p>Hi</p><img data-kestro-src="https://t.example/p.gif">');
    area().focus();
    props.html = '<p>replaced</p>';
    flushSync();
    expect(area().innerHTML).toContain('Hi');
    area().blur();
    props.html = '<p>later</p>';
    flushSync();
    expect(area().innerHTML).toBe('<p>later</p>');
  });

  it('reports typed input and tool bar commands with remote references restored', () => {
    props.html = '<img src="https://t.example/p.gif">';
    flushSync();
    area().append('typed');
    area().dispatchEvent(new Event('input', { bubbles: true }));
    expect(props.onchange).toHaveBeenLastCalledWith('<img src="https://t.example/p.gif">typed');
    const bold = target.querySelector('[data-cmd="bold"]') as HTMLButtonElement;
    bold.click();
    expect(exec).toHaveBeenCalledWith('bold', false, undefined);
    expect(props.onchange).toHaveBeenCalledTimes(2);
    (target.querySelector('[data-cmd="fontSize"]') as HTMLButtonElement).click();
    expect(exec).toHaveBeenCalledWith('fontSize', false, '5');
  });

  it('cleans pasted HTML before it enters the area', () => {
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    const data = { files: [] as File[], getData: (type: string) => (type === 'text/html' ? '<b onclick="alert(1)">x</b><iframe src="https://e.example/"></iframe>' : '') };
    Object.defineProperty(paste, 'clipboardData', { value: data });
    area().dispatchEvent(paste);
    expect(paste.defaultPrevented).toBe(true);
    expect(exec).toHaveBeenCalledWith('insertHTML', false, '<b>x</b>');
    expect(props.onchange).toHaveBeenLastCalledWith('<b>x</b>');
  });

  it('offers the colour swatches under the tool bar', () => {
    (target.querySelector('[data-cmd="foreColor"]') as HTMLButtonElement).click();
    flushSync();
    const swatches = [...target.querySelectorAll<HTMLButtonElement>('[data-colour]')];
    expect(swatches.map((b) => b.dataset.colour)).toEqual(['#201f1e', '#0f6cbd', '#107c10', '#a4262c', '#8764b8', '#c19c00', '#ca5010', '#ffffff']);
    swatches[1].click();
    expect(exec).toHaveBeenCalledWith('foreColor', false, '#0f6cbd');
  });
});
