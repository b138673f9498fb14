// Printing without any outside program: the printable page goes into a hidden frame of the page's
// own origin (so the page may call its print) where no script runs, and the browser's print, or
// the desktop window's print dialog, takes it from there.

export const PRINT_FRAME_CLASS = 'print-frame';

/**
 * Shows `doc` in a fresh hidden frame and prints it once it has loaded (its images too). The
 * frame stays until the next print: print() may return before the dialog is done with it.
 */
export function printInFrame(doc: string, host: HTMLElement = document.body): Promise<void> {
  for (const old of host.querySelectorAll(`iframe.${PRINT_FRAME_CLASS}`)) old.remove();
  const frame = document.createElement('iframe');
  frame.className = PRINT_FRAME_CLASS;
  // Same origin for print(); modals for its dialog; no scripts.
  frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
  frame.setAttribute('aria-hidden', 'true');
  frame.tabIndex = -1;
  frame.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;border:0;opacity:0;pointer-events:none';
  return new Promise((resolve, reject) => {
    frame.addEventListener(
      'load',
      () => {
        try {
          const w = frame.contentWindow;
          if (!w) throw new Error('print: the frame has no window');
          w.focus();
          w.print();
          resolve();
        } catch (e) {
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      },
      { once: true },
    );
    frame.srcdoc = doc;
    host.append(frame);
  });
}
