// The interface's own preferences in the web view's local storage. Every read and write survives a
// missing, full or failing store: a failed read gives the default, a failed write is ignored.

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function getText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function removeText(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    /* nothing kept, nothing to lose */
  }
}

export function setText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* a full or missing store loses the preference, nothing else */
  }
}

/** A JSON value, or the fallback when absent, unparsable or failing `valid`. */
export function getJSON<T>(key: string, fallback: T, valid: (v: unknown) => boolean = () => true): T {
  const text = getText(key);
  if (text == null) return fallback;
  try {
    const v = JSON.parse(text) as unknown;
    return valid(v) ? (v as T) : fallback;
  } catch {
    return fallback;
  }
}

export function setJSON(key: string, value: unknown): void {
  setText(key, JSON.stringify(value));
}

export const isStringArray = (v: unknown): boolean => Array.isArray(v) && v.every((x) => typeof x === 'string');
export const isPlainObject = (v: unknown): boolean => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Keys of the stored preferences. */
export const K = {
  lang: 'kestro.lang',
  threadView: 'kestro.threadView',
  folderCollapsed: 'kestro.folderCollapsed',
  searchSort: 'kestro.searchSort',
  listWidth: 'kestro.listw',
  pinned: 'kestro.pinned',
  previewImages: 'kestro.previewImages',
  imgDomains: 'kestro.imgDomains',
  imgMsgs: 'kestro.imgMsgs',
  notify: 'kestro.notify',
  theme: 'kestro.theme',
  density: 'kestro.density',
  readerPlace: 'kestro.readerPlace',
  msgs: (account: string, folder: string) => `kestro.msgs.${account}.${folder}`,
  count: (account: string, folder: string) => `kestro.count.${account}.${folder}`,
} as const;
