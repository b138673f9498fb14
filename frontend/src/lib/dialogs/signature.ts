// The signature form as it opens.
import type { Signature } from '../core/types';

/**
 * The form for a stored signature: a signature never saved (no HTML and not enabled) and an
 * unreadable one (null) start empty with the switch on.
 */
export function signatureForm(stored: Signature | null): Signature {
  if (!stored || (!stored.html && !stored.enabled)) return { html: stored?.html ?? '', enabled: true };
  return { html: stored.html ?? '', enabled: stored.enabled === true };
}
