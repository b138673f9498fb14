import { describe, expect, it } from 'vitest';
import { fromEditor, toEditor } from './editorHtml';

describe('editor HTML', () => {
  it('parks remote references for the editor and gives them back for sending', () => {
    const html =
      '<p style="color:red">Hi</p><img src="https://t.example/p.gif" alt="x">' +
      '<img src="data:image/png;base64,AA"><div style="background:url(\'//t.example/b.png\')">q</div>' +
      '<table background="http://t.example/bg.jpg"><tbody><tr><td>c</td></tr></tbody></table>';
    const shown = toEditor(html);
    expect(shown).not.toMatch(/\s(src|style|background)="[^"]*\/\/t\.example/);
    expect(shown).toContain('src="data:image/png;base64,AA"');
    expect(shown).toContain('style="color:red"');
    const doc = new DOMParser().parseFromString(fromEditor(shown), 'text/html');
    expect([...doc.images].map((i) => i.getAttribute('src'))).toEqual(['https://t.example/p.gif', 'data:image/png;base64,AA']);
    expect(doc.querySelector('div')!.getAttribute('style')).toContain("url('//t.example/b.png')");
    expect(doc.querySelector('table')!.getAttribute('background')).toBe('http://t.example/bg.jpg');
  });

  it('drops scripts and handlers, and parked names a message brought itself', () => {
    const shown = toEditor('<img src="x.png" onerror="alert(1)" data-kestro-src="https://t.example/"><script>alert(2)</script><b>ok</b>');
    expect(shown).toBe('<img src="x.png"><b>ok</b>');
  });

  it('drops script URLs and never turns a parked name into anything but a loading reference', () => {
    const shown = toEditor('<a href=" javascript:alert(1)">x</a><a href="https://ok.example/">y</a><svg><image href="http://t.example/i.png"></image></svg>');
    expect(shown).not.toContain('javascript');
    expect(shown).toContain('href="https://ok.example/"');
    expect(shown).not.toMatch(/\shref="http:\/\/t\.example/);
    expect(fromEditor(shown)).toContain('href="http://t.example/i.png"');
    // Something that put a parked handler into the area directly gets no handler back.
    expect(fromEditor('<b data-kestro-onclick="alert(1)" data-kestro-src="https://t.example/">b</b>')).toBe('<b src="https://t.example/">b</b>');
  });

  it('leaves plain HTML as it is', () => {
    expect(fromEditor('<p>a &amp; b</p>')).toBe('<p>a &amp; b</p>');
    expect(toEditor('')).toBe('');
  });
});
