// The page's shared line of state: the footer's status text, the offline flag and the syncing
// flag. Any state module may set them; it imports nothing of the others, so every module can
// be read and tested alone. What follows from them is the shell's business.
import { errorText } from '../core/bridge';

class Status {
  text = $state('');
  offline = $state(false);
  syncing = $state(false);

  /** A failed user action: its text goes to the footer. */
  fail(e: unknown): void {
    this.text = errorText(e);
  }
}

export const status = new Status();
