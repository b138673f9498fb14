// Stable codes of the errors the core gives. An Error's text stays as written, for callers and
// logs; its code travels beside the text to the interface, which words each code in the user's
// language and falls back to the text for a code it does not know. Callers test for a cause with
// Error::is(code).
//
// Every code here needs a text in the interface's catalogue: the page's unit tests read this file,
// so add codes in the same one-line form.
#pragma once

#include <string_view>

namespace kestro::errc {

inline constexpr std::string_view kNoRows = "no-rows";
inline constexpr std::string_view kNotFound = "not-found";
// A stored message's file is missing or not whole, and cannot be fetched again while offline.
inline constexpr std::string_view kMessageIncomplete = "message-incomplete";
// A store of the data folder is empty or damaged while the folder holds mail (the detail names
// the file and its backup).
inline constexpr std::string_view kStoreDamaged = "store-damaged";
// A search met damage inside the search index; it is rebuilt at the next start.
inline constexpr std::string_view kSearchIndexDamaged = "search-index-damaged";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
// The saved sign-in is gone or dead: only the user signing in again can mend it, so retrying
// is pointless.
inline constexpr std::string_view kReauth = "reauthenticate";
// A read or write ended by interrupt(), and a connection the peer or the network closed.
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kConnClosed = "connection-closed";
// No Secret Service can be reached (no session bus, no daemon, or no answer in time).
inline constexpr std::string_view kSecretsUnavailable = "secrets-unavailable";
// The secret is in a locked keyring collection that was not unlocked.
inline constexpr std::string_view kSecretsLocked = "secrets-locked";
// A calendar or event path outside the account's calendars.
inline constexpr std::string_view kForeignPath = "foreign-path";
// A method called before the core finished starting.
inline constexpr std::string_view kNotReady = "not-ready";
// Server-side changes refused while offline.
inline constexpr std::string_view kOfflineMove = "offline-move";
inline constexpr std::string_view kOfflineDelete = "offline-delete";
inline constexpr std::string_view kOfflineEmptyFolder = "offline-empty-folder";
inline constexpr std::string_view kOfflineCreateFolder = "offline-create-folder";
inline constexpr std::string_view kOfflineRules = "offline-rules";
inline constexpr std::string_view kOfflineRenameFolder = "offline-rename-folder";
inline constexpr std::string_view kOfflineDeleteFolder = "offline-delete-folder";
// The inbox and the special folders are never renamed or deleted.
inline constexpr std::string_view kSpecialFolder = "special-folder";
// A server could not be reached, refused the login, or refused a message; the cause carries
// the server's words.
inline constexpr std::string_view kConnectFailed = "connect-failed";
inline constexpr std::string_view kAuthFailed = "auth-failed";
inline constexpr std::string_view kSendRefused = "send-refused";
// The SMTP server refused the sender or one recipient (the detail: the address and its reply).
inline constexpr std::string_view kSenderRefused = "sender-refused";
inline constexpr std::string_view kRecipientRefused = "recipient-refused";
// The connection was lost after the whole message went out and before the server confirmed it:
// it may have been delivered, so sending again may send it twice.
inline constexpr std::string_view kMaybeSent = "may-have-been-sent";
// A sent message could not be filed in the Sent folder (the detail: the IMAP error).
inline constexpr std::string_view kSentCopyFailed = "sent-copy-failed";
// A data folder that can't be chosen: none given, not an absolute path, or the current data
// folder or one inside it (the detail is the path).
inline constexpr std::string_view kFolderEmpty = "folder-empty";
inline constexpr std::string_view kPathNotAbsolute = "path-not-absolute";
inline constexpr std::string_view kFolderInsideData = "folder-inside-data";
// Another Kestro (window, serve or command) already runs on this data directory (the detail is
// the path).
inline constexpr std::string_view kDataDirInUse = "data-dir-in-use";
// Calendar accounts: the address and user are required, a plain http:// address to another
// machine is refused (it would send the password in the clear), the server could not be reached
// or refused the login (the detail is why), the stored password can't be read, an event changed
// on the server since it was read, an object that is no event, and the server refusing to create,
// change or delete an event (the detail is its reply).
inline constexpr std::string_view kCalFieldsRequired = "caldav-fields-required";
inline constexpr std::string_view kCalPlainHttp = "caldav-plain-http";
inline constexpr std::string_view kCalConnectFailed = "caldav-connect-failed";
inline constexpr std::string_view kCalPasswordUnreadable = "caldav-password-unreadable";
inline constexpr std::string_view kCalConflict = "caldav-conflict";
inline constexpr std::string_view kCalNotEvent = "caldav-not-event";
inline constexpr std::string_view kCalCreateFailed = "caldav-create-failed";
inline constexpr std::string_view kCalUpdateFailed = "caldav-update-failed";
inline constexpr std::string_view kCalDeleteFailed = "caldav-delete-failed";

}  // namespace kestro::errc
