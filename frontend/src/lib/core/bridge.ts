// The one way the interface speaks to the core, in whichever front it runs: the desktop window
// (a WebKit script message handler answering with a Promise) or a browser (`kestro serve`, one
// WebSocket). Every bound method is a typed async function; every event a typed subscription.
import type {
  Account, AccountStat, CalendarAccount, CalendarEvent, CalendarInfo, ComposeMessage, Contact, Folder, MenuLabels,
  MailtoFields, MessageBody, MessageMeta, MessagePage, Rule, ConversationPage, SearchHit, Signature, SyncEvent,
  SearchPage, ServerHits,
} from './types';
import { CATALOG } from '../i18n/catalog';
import { i18n, lookup } from '../i18n/i18n.svelte';

/** Bound methods: arguments in order, the result as the core gives it. */
export interface Methods {
  WaitReady(): Promise<void>;
  BootMark(text: string): Promise<void>;
  ListAccounts(): Promise<Account[] | null>;
  AddAccount(a: Account): Promise<Account>;
  AddMicrosoftAccount(email: string, clientId: string): Promise<Account>;
  DeleteAccount(account: string): Promise<void>;
  GuessSettings(email: string): Promise<Account>;
  SyncAccount(account: string): Promise<void>;
  SyncFolder(account: string, folder: string): Promise<void>;
  DownloadAllFolder(account: string, folder: string): Promise<void>;
  ListFolders(account: string): Promise<Folder[] | null>;
  ListMessages(account: string, folder: string): Promise<MessageMeta[] | null>;
  ListMessagesPage(account: string, folder: string, beforeMs: number, beforeUid: number, limit: number): Promise<MessagePage>;
  ListMessagesRange(account: string, folder: string, offset: number, limit: number): Promise<MessagePage>;
  FolderCount(account: string, folder: string): Promise<number>;
  /** The folder's conversations, newest first, paged by offset. */
  ListConversations(account: string, folder: string, offset: number, limit: number): Promise<ConversationPage>;
  /** The messages of the conversation of one message, across the account's folders, oldest first. */
  GetConversation(account: string, folder: string, uid: number): Promise<MessageMeta[] | null>;
  GetMessage(account: string, folder: string, uid: number): Promise<MessageBody>;
  MessageSource(account: string, folder: string, uid: number): Promise<string>;
  AttachmentDataURI(account: string, folder: string, uid: number, index: number): Promise<string>;
  OpenAttachment(account: string, folder: string, uid: number, index: number): Promise<void>;
  SaveAttachment(account: string, folder: string, uid: number, index: number): Promise<string>;
  OpenAttachmentInBrowser(account: string, folder: string, uid: number, index: number): Promise<void>;
  SaveImageURL(url: string): Promise<string>;
  OpenImageURLInBrowser(url: string): Promise<void>;
  DomainFavicon(domain: string): Promise<string>;
  Search(account: string, query: string): Promise<SearchHit[] | null>;
  /** "checking" or "rebuilding" while searches may miss messages; "" when the index is whole. */
  SearchIndexState(): Promise<string>;
  SearchAdvanced(account: string, folder: string, query: string, flag: string, minSize: number, maxSize: number): Promise<SearchHit[] | null>;
  MarkSeen(account: string, folder: string, uid: number, seen: boolean): Promise<void>;
  SetFlagged(account: string, folder: string, uid: number, flagged: boolean): Promise<void>;
  /** Moves and deletes answer with the UIDs the messages got where they went (in the order given;
   *  0 where the server did not say), the way back for an undo; none when gone for good. */
  MoveMessage(account: string, from: string, to: string, uid: number): Promise<number[] | null>;
  MoveMessageTo(account: string, folder: string, uid: number, toAccount: string, toFolder: string): Promise<void>;
  DeleteMessage(account: string, folder: string, uid: number): Promise<number[] | null>;
  DeleteMessages(account: string, folder: string, uids: number[]): Promise<number[] | null>;
  ArchiveMessage(account: string, folder: string, uid: number): Promise<number[] | null>;
  EmptyFolder(account: string, folder: string): Promise<void>;
  CreateFolder(account: string, name: string): Promise<void>;
  /** A name without "/" stays under the folder's parent; with "/" it is the whole new path. */
  RenameFolder(account: string, folder: string, newName: string): Promise<void>;
  /** The folder, its subfolders and all their messages, on the server and here. */
  DeleteFolder(account: string, folder: string): Promise<void>;
  Stats(account: string): Promise<AccountStat>;
  ListRules(account: string): Promise<Rule[] | null>;
  SaveRule(account: string, r: Rule): Promise<void>;
  DeleteRule(account: string, id: string): Promise<void>;
  ApplyRulesNow(account: string): Promise<number>;
  SendMessage(m: ComposeMessage): Promise<void>;
  SaveDraft(m: ComposeMessage, replaces: number): Promise<number>;
  DeleteDraft(account: string, uid: number): Promise<void>;
  GetComposeState(): Promise<string>;
  SetComposeState(text: string): Promise<void>;
  GetSignature(account: string): Promise<Signature>;
  SaveSignature(account: string, s: Signature): Promise<void>;
  ListContacts(): Promise<Contact[] | null>;
  RefreshContacts(): Promise<Contact[] | null>;
  AddContact(name: string, email: string): Promise<void>;
  UpdateContact(oldEmail: string, name: string, email: string): Promise<void>;
  DeleteContact(email: string): Promise<void>;
  SuggestAddresses(): Promise<Contact[] | null>;
  ListCalendarAccounts(): Promise<CalendarAccount[] | null>;
  AddCalendarAccount(a: CalendarAccount): Promise<CalendarAccount>;
  DeleteCalendarAccount(account: string): Promise<void>;
  CalendarEvents(start: string, end: string): Promise<CalendarEvent[] | null>;
  CreateCalendarEvent(account: string, e: CalendarEvent): Promise<void>;
  UpdateCalendarEvent(e: CalendarEvent): Promise<void>;
  DeleteCalendarEvent(account: string, path: string): Promise<void>;
  /** Every occurrence of the series the event's occurrence belongs to, moved by as much as it was. */
  UpdateCalendarSeries(e: CalendarEvent): Promise<void>;
  ListCalendars(): Promise<CalendarInfo[] | null>;
  /** Only the event's occurrence of its series. */
  DeleteCalendarOccurrence(e: CalendarEvent): Promise<void>;
  SetOffline(offline: boolean): Promise<void>;
  IsOffline(): Promise<boolean>;
  GetSyncInterval(): Promise<number>;
  SetSyncInterval(minutes: number): Promise<void>;
  CurrentDataDir(): Promise<string>;
  ChooseDataDir(): Promise<string>;
  MoveDataDir(folder: string): Promise<string>;
  OpenPrintable(html: string): Promise<string>;
  UpdateMenu(labels: MenuLabels): Promise<void>;
  /** Several accounts' messages as one list: kind "inboxes", "unread" or "flagged". */
  ListUnifiedRange(kind: string, offset: number, limit: number): Promise<MessagePage>;
  UnifiedCount(kind: string): Promise<number>;
  /** Sender icons from the public icon service (on unless turned off). */
  GetSenderIcons(): Promise<boolean>;
  SetSenderIcons(on: boolean): Promise<void>;
  /** How much of each folder the account keeps on this computer: "all", "months:12" or "newest:N". */
  GetKeepMail(account: string): Promise<string>;
  SetKeepMail(account: string, keep: string): Promise<void>;
  /** The fields of a mailto: address (RFC 6068), decoded as for `kestro mailto:`. */
  ParseMailto(uri: string): Promise<MailtoFields>;
  /** SearchAdvanced a page at a time: sort "date" (newest first) or "relevance"; `next` goes on. */
  SearchPage(account: string, folder: string, query: string, flag: string, minSize: number, maxSize: number,
    sort: string, offset: number, limit: number): Promise<SearchPage>;
  /** The folder's messages not yet on this computer that match, as the server finds them, newest
   *  first, a page at a time: `before` is the previous page's `next` (0 for the first). */
  SearchServer(account: string, folder: string, query: string, flag: string, minSize: number, maxSize: number,
    limit: number, before: number): Promise<ServerHits>;
  /** One of those downloaded and read; fails with "gone-from-server" when the server lost it since. */
  OpenServerHit(account: string, folder: string, uid: number, uidValidity: number): Promise<MessageBody>;
}

/** Events from the core, by name, with their payloads. */
export interface Events {
  'app:ready': undefined;
  'mail:changed': string;
  'contacts:changed': undefined;
  'sync:event': SyncEvent;
  'menu:compose': undefined;
  'menu:newfolder': undefined;
  'menu:sync': undefined;
  'menu:contacts': undefined;
  'menu:offline': undefined;
  'menu:settings': undefined;
  'menu:signature': undefined;
  'menu:rules': undefined;
  'menu:datadir': undefined;
  'menu:delete': undefined;
  'compose:mailto': MailtoFields;
}

/** A failed call: the core's text, and the stable code and detail it sent beside it, if any. */
export class CoreError extends Error {
  constructor(message: string, readonly code = '', readonly detail = '') {
    super(message);
  }
}

/** The error of a failure reply ({error, code?, detail?}). */
export function replyError(reply: { error?: unknown; code?: unknown; detail?: unknown }): CoreError {
  const text = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
  return new CoreError(text(reply.error), text(reply.code), text(reply.detail));
}

type Transport = (method: string, args: unknown[]) => Promise<unknown>;
type Handler = (payload: never) => void;

const handlers = new Map<string, Set<Handler>>();
// Events that arrive before the page listens are held (bounded), so none is lost during start-up.
let held: [string, unknown][] | null = [];
const kMaxHeld = 1000;

function deliver(name: string, payload: unknown): void {
  if (held) {
    if (held.length >= kMaxHeld) held.shift();
    held.push([name, payload]);
    return;
  }
  for (const h of [...(handlers.get(name) ?? [])]) {
    try {
      (h as (p: unknown) => void)(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

/** Subscribes to an event; the answer unsubscribes. */
export function on<K extends keyof Events>(name: K, handler: (payload: Events[K]) => void): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler as Handler);
  return () => set.delete(handler as Handler);
}

interface DesktopHandler {
  postMessage(text: string): Promise<string | null | undefined>;
}

function desktopHandler(): DesktopHandler | undefined {
  return (globalThis as { webkit?: { messageHandlers?: { kestro?: DesktopHandler } } }).webkit?.messageHandlers?.kestro;
}

/** True in the desktop window; false in a browser, where no native folder dialog exists. */
export function inDesktopWindow(): boolean {
  return desktopHandler() !== undefined;
}

/** Tells the desktop window the page's theme, so its own parts (GTK's dark preference, the
 * background before the page paints) match; nothing in a browser. */
export function tellWindowTheme(theme: string, dark: boolean): void {
  void desktopHandler()
    ?.postMessage(JSON.stringify({ method: '__theme', args: [theme, dark] }))
    .catch(() => {});
}

let transport: Transport | undefined;
let readyToHear: () => void = () => {};

function desktopTransport(desktop: DesktopHandler): Transport {
  // Results and payloads arrive as JSON text: parsing here is much faster than the view building
  // JavaScript objects.
  (window as unknown as { __kestroEvent: unknown }).__kestroEvent = (name: string, payloadText?: string) =>
    deliver(name, payloadText === undefined ? undefined : JSON.parse(payloadText));
  // The window holds events until the page says it can hear them.
  readyToHear = () => void desktop.postMessage(JSON.stringify({ method: '__ready' }));
  return async (method, args) => {
    let text: string | null | undefined;
    try {
      text = await desktop.postMessage(JSON.stringify({ method, args }));
    } catch (e) {
      // The window rejects with the failure reply as JSON text.
      const raw = String((e as { message?: unknown })?.message ?? e);
      let reply: unknown;
      try {
        reply = JSON.parse(raw);
      } catch {
        throw new CoreError(raw);
      }
      throw reply && typeof reply === 'object' && 'error' in reply ? replyError(reply) : new CoreError(raw);
    }
    return text == null ? null : JSON.parse(text);
  };
}

function socketTransport(): Transport {
  const params = new URLSearchParams(location.search);
  const token = params.get('token') || sessionStorage.getItem('kestro.token') || '';
  if (params.has('token')) {
    try {
      sessionStorage.setItem('kestro.token', token);
    } catch {
      /* the cookie carries it on */
    }
    // Keep the token out of the address bar (history, screenshots).
    history.replaceState(null, '', location.pathname + location.hash);
  }
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  let nextId = 1;
  let socket: WebSocket;
  let opened: Promise<void>;
  const connect = () => {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws` +
      (token ? `?token=${encodeURIComponent(token)}` : '');
    socket = new WebSocket(url);
    opened = new Promise((resolve, reject) => {
      socket.onopen = () => resolve();
      socket.onerror = () => reject(new Error('connection to Kestro failed'));
    });
    opened.catch(() => {});
    socket.onmessage = (m) => {
      const msg = JSON.parse(m.data as string);
      if (msg.event !== undefined) return deliver(msg.event, msg.payload);
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if ('error' in msg) p.reject(replyError(msg));
      else p.resolve(msg.result);
    };
    socket.onclose = () => {
      for (const p of pending.values()) p.reject(new Error('connection to Kestro closed'));
      pending.clear();
      setTimeout(connect, 1000);
    };
  };
  connect();
  return async (method, args) => {
    await opened;
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, args }));
    });
  };
}

function currentTransport(): Transport {
  if (!transport) {
    const desktop = desktopHandler();
    transport = desktop ? desktopTransport(desktop) : socketTransport();
  }
  return transport;
}

/** Replaces the transport (unit tests). */
export function setTransport(t: Transport): void {
  transport = t;
}

/** Calls a bound method by name; rejects with an Error carrying the core's text. */
export function call(method: string, ...args: unknown[]): Promise<unknown> {
  return currentTransport()(method, args).catch((e: unknown) => {
    throw e instanceof Error ? e : new Error(String((e as { message?: unknown })?.message ?? e));
  });
}

/** Every bound method as a typed function: `backend.GetMessage(a, f, uid)`. */
export const backend: Methods = new Proxy({} as Methods, {
  get: (_, name) => (...args: unknown[]) => call(String(name), ...args),
});

/** Says the page can hear events: the desktop window releases the ones it held. */
export function listening(): void {
  currentTransport();
  const early = held ?? [];
  held = null;
  for (const [name, payload] of early) deliver(name, payload);
  readyToHear();
}

/**
 * The text of a rejection, as the user should read it: the catalogue's words for a code it knows
 * (with the detail filled in), else the core's own text.
 */
export function errorText(e: unknown): string {
  if (e instanceof CoreError && e.code) {
    const key = 'err.' + e.code;
    if (key in CATALOG.ro) return lookup(i18n.lang, key, { detail: e.detail });
  }
  return e instanceof Error ? e.message : String(e);
}
