// Domain icons from the core, asked for once per domain for the page's life, and only while the
// user lets the core ask the public icon service.
import { backend } from '../core/bridge';

const icons = $state<Record<string, string>>({});
const asked = new Set<string>();
export const senderIcons = $state({ on: true });

/** The icon's data URL, '' while unknown, when the domain has none or when icons are off (reactive). */
export function favicon(domain: string): string {
  if (!domain || !senderIcons.on) return '';
  if (!asked.has(domain)) {
    asked.add(domain);
    backend.DomainFavicon(domain).then(
      (url) => {
        if (url && senderIcons.on) icons[domain] = url;
      },
      () => {},
    );
  }
  return icons[domain] ?? '';
}

/** Turns the icons on or off; off forgets those shown, on asks again for each domain. */
export function showSenderIcons(on: boolean): void {
  senderIcons.on = on;
  asked.clear();
  for (const d of Object.keys(icons)) delete icons[d];
}

/** The core's setting, read once at start. */
export async function loadSenderIcons(): Promise<void> {
  try {
    const on = (await backend.GetSenderIcons()) !== false;
    if (on !== senderIcons.on) showSenderIcons(on);
  } catch {
    /* stays on: the core refuses to ask when its setting is off anyway */
  }
}
