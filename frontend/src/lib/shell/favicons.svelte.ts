// Domain icons from the core, asked for once per domain for the page's life.
import { backend } from '../core/bridge';

const icons = $state<Record<string, string>>({});
const asked = new Set<string>();

/** The icon's data URL, '' while unknown or when the domain has none (reactive). */
export function favicon(domain: string): string {
  if (!domain) return '';
  if (!asked.has(domain)) {
    asked.add(domain);
    backend.DomainFavicon(domain).then(
      (url) => {
        if (url) icons[domain] = url;
      },
      () => {},
    );
  }
  return icons[domain] ?? '';
}
