// Files chosen for a compose tab, and the attachments of a stored message, read whole into the
// form the tab keeps.
import { backend } from '../core/bridge';
import type { Attachment } from '../core/types';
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

/**
 * The attachments of a stored message (its attachment list, by position), as they are: the
 * content the core hands out, the name and the type. One whose content can't be had is left out.
 */
export async function messageAttachments(account: string, folder: string, uid: number, list: Attachment[]): Promise<TabAttachment[]> {
  const out: TabAttachment[] = [];
  for (const [i, a] of list.entries()) {
    try {
      const uri = await backend.AttachmentDataURI(account, folder, uid, i);
      const comma = uri.indexOf(',');
      if (comma < 0) continue;
      const content = uri.slice(comma + 1);
      out.push({ filename: a.filename, contentType: a.contentType || 'application/octet-stream', content, size: a.size || 0 });
    } catch {
      /* left out */
    }
  }
  return out;
}

