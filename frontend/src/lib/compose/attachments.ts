// Files chosen for a compose tab, read whole into the form the tab keeps.
import { dataURIContent, readDataURI } from '../util/files';
import type { TabAttachment } from './tabs';

/** The attachment a chosen file makes: base64 content, its type (or octet-stream), its size. */
export async function readAttachment(file: File): Promise<TabAttachment> {
  return {
    filename: file.name,
    contentType: file.type || 'application/octet-stream',
    content: dataURIContent(await readDataURI(file)),
    size: file.size,
  };
}

/** The attachments of several files in their order; a file that can't be read is left out. */
export async function readAttachments(files: Iterable<File>): Promise<TabAttachment[]> {
  const out: TabAttachment[] = [];
  for (const f of files) {
    try {
      out.push(await readAttachment(f));
    } catch {
      /* unreadable: nothing to attach */
    }
  }
  return out;
}
