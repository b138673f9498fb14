// Reading files the user chose, dropped or pasted.

/** The whole file as a data URI ("data:<type>;base64,<content>"). */
export function readDataURI(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

/** The base64 content of a data URI: everything after its first comma. */
export function dataURIContent(uri: string): string {
  const comma = uri.indexOf(',');
  return comma < 0 ? '' : uri.slice(comma + 1);
}

/** The image files among dropped or pasted ones. */
export function imageFiles(files: FileList | File[] | null | undefined): File[] {
  return [...(files ?? [])].filter((f) => f.type.startsWith('image/'));
}
