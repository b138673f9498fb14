// Texts of the lists of all accounts at once (top of the folder tree), in the ten languages.
import type { Lang } from '../languages';

const unified: Record<Lang, Record<string, string>> = {
  ro: {
    'unified.label': 'Toate conturile',
    'unified.inboxes': 'Toate Inbox-urile',
    'unified.unread': 'Toate necitite',
    'unified.flagged': 'Toate cu stea',
    'unified.account': 'Cont: {name}',
  },
  en: {
    'unified.label': 'All accounts',
    'unified.inboxes': 'All inboxes',
    'unified.unread': 'All unread',
    'unified.flagged': 'All flagged',
    'unified.account': 'Account: {name}',
  },
  fr: {
    'unified.label': 'Tous les comptes',
    'unified.inboxes': 'Toutes les boîtes de réception',
    'unified.unread': 'Tous les non lus',
    'unified.flagged': 'Tous avec indicateur',
    'unified.account': 'Compte : {name}',
  },
  de: {
    'unified.label': 'Alle Konten',
    'unified.inboxes': 'Alle Posteingänge',
    'unified.unread': 'Alle ungelesenen',
    'unified.flagged': 'Alle markierten',
    'unified.account': 'Konto: {name}',
  },
  es: {
    'unified.label': 'Todas las cuentas',
    'unified.inboxes': 'Todas las bandejas de entrada',
    'unified.unread': 'Todos los no leídos',
    'unified.flagged': 'Todos los marcados',
    'unified.account': 'Cuenta: {name}',
  },
  it: {
    'unified.label': 'Tutti gli account',
    'unified.inboxes': 'Tutta la posta in arrivo',
    'unified.unread': 'Tutti i non letti',
    'unified.flagged': 'Tutti i contrassegnati',
    'unified.account': 'Account: {name}',
  },
  uk: {
    'unified.label': 'Усі облікові записи',
    'unified.inboxes': 'Усі вхідні',
    'unified.unread': 'Усі непрочитані',
    'unified.flagged': 'Усі позначені',
    'unified.account': 'Обліковий запис: {name}',
  },
  ja: {
    'unified.label': 'すべてのアカウント',
    'unified.inboxes': 'すべての受信トレイ',
    'unified.unread': 'すべての未読',
    'unified.flagged': 'すべてのフラグ付き',
    'unified.account': 'アカウント: {name}',
  },
  zh: {
    'unified.label': '所有账户',
    'unified.inboxes': '所有收件箱',
    'unified.unread': '所有未读',
    'unified.flagged': '所有已标记',
    'unified.account': '账户：{name}',
  },
  ko: {
    'unified.label': '모든 계정',
    'unified.inboxes': '모든 받은편지함',
    'unified.unread': '모든 읽지 않음',
    'unified.flagged': '모든 플래그 있음',
    'unified.account': '계정: {name}',
  },
};

export default unified;
