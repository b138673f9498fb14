// The records exchanged with the core, in their JSON forms.

export interface Account {
  id: string;
  name: string;
  email: string;
  username: string;
  password?: string;
  authType: string;
  clientId: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  color: string;
}

export interface MessageMeta {
  accountId: string;
  folder: string;
  uid: number;
  from: string;
  fromName: string;
  to: string;
  subject: string;
  date: string;
  seen: boolean;
  flagged: boolean;
  hasAttach: boolean;
  snippet: string;
  size: number;
  path: string;
}

export interface Attachment {
  filename: string;
  contentType: string;
  size: number;
}

export interface MessageBody {
  meta: MessageMeta;
  html: string;
  text: string;
  attachments: Attachment[] | null;
  hasRemoteContent: boolean;
  cc: string;
}

export interface MessagePage {
  items: MessageMeta[] | null;
  total: number;
}

/** One conversation of a folder: its newest message there; count and unread over the account's folders. */
export interface ConversationHead {
  latest: MessageMeta;
  count: number;
  unread: number;
}

export interface ConversationPage {
  items: ConversationHead[] | null;
  total: number;
}

export interface ComposeAttachment {
  filename: string;
  contentType: string;
  content: string;
}

export interface ComposeMessage {
  accountId: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  html: string;
  attachments: ComposeAttachment[];
}

export type Special = '' | 'inbox' | 'drafts' | 'sent' | 'archive' | 'junk' | 'trash';

export interface Folder {
  name: string;
  display: string;
  total: number;
  unread: number;
  special: Special | string;
  /** The server's hierarchy delimiter ("" when it has none; absent in records stored before). */
  delim?: string;
  /** Only a parent of other folders: it holds no messages and can't be opened. */
  noSelect?: boolean;
}

export interface Rule {
  id: string;
  name: string;
  field: string;
  op: string;
  value: string;
  action: string;
  moveTo: string;
  enabled: boolean;
}

export interface Signature {
  html: string;
  enabled: boolean;
}

export interface Contact {
  name: string;
  email: string;
}

export interface SearchHit {
  meta: MessageMeta;
  score: number;
  fragments: string[] | null;
}

export interface AccountStat {
  accountId: string;
  email: string;
  messages: number;
  bytes: number;
}

export interface SyncEvent {
  accountId: string;
  accountEmail: string;
  folder: string;
  phase: 'start' | 'progress' | 'done' | 'error' | string;
  detail: string;
  isError: boolean;
  time: string;
}

export interface CalendarAccount {
  id: string;
  name: string;
  url: string;
  username: string;
  password: string;
  color: string;
  insecure: boolean;
}

export interface CalendarEvent {
  uid: string;
  accountId: string;
  calendarName: string;
  calendarPath: string;
  path: string;
  summary: string;
  description: string;
  location: string;
  start: string;
  end: string;
  allDay: boolean;
  color: string;
  /** The object's entity tag when listed; sent back with an edit so that it can't overwrite a newer change. */
  etag?: string;
  /** The occurrence's original start in the form of its series' DTSTART; empty for a single event. */
  recurrenceId?: string;
  /** Part of a repeating series (an occurrence, or an occurrence edited on its own). */
  isSeries?: boolean;
  /** The series' rule as an RRULE value ("FREQ=WEEKLY;BYDAY=MO"); a new event with one repeats by it. */
  rrule?: string;
  /** Minutes before the start at which a reminder goes off (0: at the start), -1 or absent for none. */
  reminder?: number;
  /** Set only on an entry standing for a calendar or account whose listing failed (no times then). */
  error?: string;
}

/** One calendar of a calendar account, with its colour. */
export interface CalendarInfo {
  accountId: string;
  accountName: string;
  path: string;
  name: string;
  color: string;
  /** Set only on an entry standing for an account whose calendars could not be listed. */
  error?: string;
}

/** Labels of the native menu, by the keys the core knows. */
export type MenuLabels = Record<string, string>;

/** The fields of a mailto: link, as the core decoded them ("compose:mailto"). */
export interface MailtoFields {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
}

/** A page of search results; `total` is what the index matched in all, `next` -1 at the end. */
export interface SearchPage {
  items: SearchHit[] | null;
  total: number;
  next: number;
}

/** What the server found of a folder's messages not yet on this computer. */
export interface ServerHits {
  items: SearchHit[] | null;
  total: number;
  uidValidity: number;
  /** The next page holds the UIDs below this one; 0 when there is none. */
  next: number;
}
