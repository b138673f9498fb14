// Texts of conversations: the conversation list and a conversation open in the reader, side by
// side in the ten languages. A counted text gives its forms as [one, few, many, other].
import type { Lang } from '../languages';

type Forms = [string, string, string, string];

function counted(key: string, f: Forms): Record<string, string> {
  return { [`${key}.one`]: f[0], [`${key}.few`]: f[1], [`${key}.many`]: f[2], [`${key}.other`]: f[3] };
}

const threads: Record<Lang, Record<string, string>> = {
  ro: {
    'conv.label': 'Conversații',
    'conv.reader': 'Conversația',
    'conv.markRead': 'Marchează conversația ca citită',
    'conv.delete': 'Șterge conversația',
    'conv.inFolder': 'în {folder}',
    ...counted('conv.messages', ['{n} mesaj', '{n} mesaje', '{n} de mesaje', '{n} de mesaje']),
  },
  en: {
    'conv.label': 'Conversations',
    'conv.reader': 'Conversation',
    'conv.markRead': 'Mark conversation as read',
    'conv.delete': 'Delete conversation',
    'conv.inFolder': 'in {folder}',
    ...counted('conv.messages', ['{n} message', '{n} messages', '{n} messages', '{n} messages']),
  },
  fr: {
    'conv.label': 'Conversations',
    'conv.reader': 'Conversation',
    'conv.markRead': 'Marquer la conversation comme lue',
    'conv.delete': 'Supprimer la conversation',
    'conv.inFolder': 'dans {folder}',
    ...counted('conv.messages', ['{n} message', '{n} messages', '{n} messages', '{n} messages']),
  },
  de: {
    'conv.label': 'Konversationen',
    'conv.reader': 'Konversation',
    'conv.markRead': 'Konversation als gelesen markieren',
    'conv.delete': 'Konversation löschen',
    'conv.inFolder': 'in {folder}',
    ...counted('conv.messages', ['{n} Nachricht', '{n} Nachrichten', '{n} Nachrichten', '{n} Nachrichten']),
  },
  es: {
    'conv.label': 'Conversaciones',
    'conv.reader': 'Conversación',
    'conv.markRead': 'Marcar la conversación como leída',
    'conv.delete': 'Eliminar la conversación',
    'conv.inFolder': 'en {folder}',
    ...counted('conv.messages', ['{n} mensaje', '{n} mensajes', '{n} mensajes', '{n} mensajes']),
  },
  it: {
    'conv.label': 'Conversazioni',
    'conv.reader': 'Conversazione',
    'conv.markRead': 'Segna la conversazione come letta',
    'conv.delete': 'Elimina la conversazione',
    'conv.inFolder': 'in {folder}',
    ...counted('conv.messages', ['{n} messaggio', '{n} messaggi', '{n} messaggi', '{n} messaggi']),
  },
  uk: {
    'conv.label': 'Розмови',
    'conv.reader': 'Розмова',
    'conv.markRead': 'Позначити розмову прочитаною',
    'conv.delete': 'Видалити розмову',
    'conv.inFolder': 'у {folder}',
    ...counted('conv.messages', ['{n} лист', '{n} листи', '{n} листів', '{n} листа']),
  },
  ja: {
    'conv.label': 'スレッド',
    'conv.reader': 'スレッド',
    'conv.markRead': 'スレッドを既読にする',
    'conv.delete': 'スレッドを削除',
    'conv.inFolder': '{folder} 内',
    ...counted('conv.messages', ['{n} 件のメッセージ', '{n} 件のメッセージ', '{n} 件のメッセージ', '{n} 件のメッセージ']),
  },
  zh: {
    'conv.label': '对话',
    'conv.reader': '对话',
    'conv.markRead': '将对话标记为已读',
    'conv.delete': '删除对话',
    'conv.inFolder': '位于 {folder}',
    ...counted('conv.messages', ['{n} 封邮件', '{n} 封邮件', '{n} 封邮件', '{n} 封邮件']),
  },
  ko: {
    'conv.label': '대화',
    'conv.reader': '대화',
    'conv.markRead': '대화를 읽음으로 표시',
    'conv.delete': '대화 삭제',
    'conv.inFolder': '{folder}에 있음',
    ...counted('conv.messages', ['메시지 {n}개', '메시지 {n}개', '메시지 {n}개', '메시지 {n}개']),
  },
};

export default threads;
