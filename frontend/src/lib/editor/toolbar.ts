// The body editor's tool bar: each button is an editing command of the web view applied to the
// selection.
import { escapeAttr } from '../util/html';

export interface ToolButton {
  label: string;
  /** Catalogue key of the tooltip. */
  tip: string;
  command: string;
  value?: string;
  /** Starts a new group (a small gap before it). */
  group?: boolean;
}

export const FORMAT_BUTTONS: ToolButton[] = [
  { label: 'B', tip: 'editor.bold', command: 'bold' },
  { label: 'I', tip: 'editor.italic', command: 'italic' },
  { label: 'U', tip: 'editor.underline', command: 'underline' },
  { label: 'S', tip: 'editor.strike', command: 'strikeThrough' },
  { label: '• ☰', tip: 'editor.bulletList', command: 'insertUnorderedList', group: true },
  { label: '1.', tip: 'editor.numberList', command: 'insertOrderedList' },
];

export const SIZE_BUTTONS: ToolButton[] = [
  { label: 'A+', tip: 'editor.bigSize', command: 'fontSize', value: '5' },
  { label: 'A−', tip: 'editor.smallSize', command: 'fontSize', value: '2' },
];

export const CLEAR_BUTTON: ToolButton = { label: '⌫', tip: 'editor.clearFormat', command: 'removeFormat' };

export const SWATCHES = ['#201f1e', '#0f6cbd', '#107c10', '#a4262c', '#8764b8', '#c19c00', '#ca5010', '#ffffff'];

/** An inline picture of a data URI, as the editor inserts it. */
export function imageHTML(dataURI: string, name = ''): string {
  return `<img src="${escapeAttr(dataURI)}" alt="${escapeAttr(name)}">`;
}
