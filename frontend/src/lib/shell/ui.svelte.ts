// Open/closed state of the page's dialogs, context menu and popups. One context menu at a time.

export interface MenuItem {
  id?: string;
  label?: string;
  icon?: string;
  danger?: boolean;
  /** Shown greyed; picking it does nothing. */
  disabled?: boolean;
  /** The tooltip: why a disabled item can't act. */
  hint?: string;
  divider?: boolean;
  header?: boolean;
  value?: string;
  sub?: MenuItem[];
}

export interface OpenMenu {
  x: number;
  y: number;
  items: MenuItem[];
  pick: (id: string, value?: string) => void;
  /** The button that opened the menu: the first item takes the focus, and it gets it back on dismissal. */
  opener?: HTMLElement;
}

export type DialogName =
  | 'addAccount' | 'syncLog' | 'newFolder' | 'emptyFolder' | 'deleteAccount' | 'dataDir' | 'dataDirPath'
  | 'renameFolder' | 'deleteFolder' | 'deleteForGood' | 'shortcuts' | 'movePicker'
  | 'settings' | 'contacts' | 'signature' | 'rules' | 'about';

class UI {
  menu = $state<OpenMenu | null>(null);
  dialog = $state<DialogName | null>(null);
  langMenu = $state(false);
  /** Arguments of the open dialog (target account, folder, result text…). */
  args = $state<Record<string, unknown>>({});

  openMenu(x: number, y: number, items: MenuItem[], pick: OpenMenu['pick'], opener?: HTMLElement): void {
    this.menu = { x, y, items, pick, opener };
  }

  closeMenu(): void {
    this.menu = null;
  }

  open(name: DialogName, args: Record<string, unknown> = {}): void {
    this.menu = null;
    this.args = args;
    this.dialog = name;
  }

  close(name?: DialogName): void {
    if (!name || this.dialog === name) this.dialog = null;
  }
}

export const ui = new UI();
