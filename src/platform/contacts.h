// The address book kept as Windows Contacts files: one UTF-8 XML file per contact with the
// extension ".contact", in the folder "Contacts" under the user's home folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/result.h"

namespace kestro::platform {

// The namespace Windows writes into its own contact files.
inline constexpr std::string_view kContactNamespace = "http://schemas.microsoft.com/Contact";

// Contact files bigger than this are skipped when listing (photos are embedded, so real files
// reach a few hundred kilobytes; nothing legitimate comes near this).
inline constexpr std::size_t kMaxContactFileBytes = 16u << 20;

// "$HOME/Contacts", or an empty text when the home folder is unknown.
std::string windowsContactsDir();

// Every readable contact of the contacts folder, de-duplicated and sorted; never fails (a missing
// or unreadable folder gives an empty list).
Result<std::vector<model::Contact>> listContactsWindows();

// Writes a contact file for (name, email) unless the folder already holds that address (ignoring
// case). Does nothing without a home folder. Fails only when the folder cannot be created or the
// file cannot be written.
Status addContactWindows(std::string_view name, std::string_view email);

// Trims the address; does nothing for an empty address or one without "@"; otherwise adds the
// contact under the name, or under the address when the name is empty.
Status AddContact(std::string_view name, std::string_view email);

// First contact per address (trimmed, lower-cased; empty addresses dropped), sorted by lower-cased
// name, then by address byte by byte.
std::vector<model::Contact> dedupeSort(std::vector<model::Contact> list);

// Standard XML text escaping; characters XML does not allow (and invalid UTF-8) become U+FFFD.
std::string xmlEscape(std::string_view s);

// Gives the contact of address oldEmail (ignoring case) the name and address given, in its own
// file (the file keeps its name and whatever else it holds). Errors: "contactul nu există" when
// no file holds oldEmail, "există deja un contact cu adresa <email>" when another does hold the
// new address, "adresă de e-mail nevalidă" for an address without "@", or the write's error.
Status updateContactWindows(std::string_view oldEmail, std::string_view name, std::string_view email);
// Removes every contact file of the address (ignoring case); "contactul nu există" when none.
Status deleteContactWindows(std::string_view email);

// The same operations on a given folder (the functions above pass windowsContactsDir()).
std::vector<model::Contact> listContactsIn(const std::string& dir);
Status addContactIn(const std::string& dir, std::string_view name, std::string_view email);
Status updateContactIn(const std::string& dir, std::string_view oldEmail, std::string_view name,
                       std::string_view email);
Status deleteContactIn(const std::string& dir, std::string_view email);

// The pieces of a contact file: its name for a display name, its XML, and what is read back.
std::string contactFileName(std::string_view name);
std::string contactXML(std::string_view name, std::string_view email);
std::optional<model::Contact> parseContact(std::string_view xml);

// Entity and character references resolved and line ends normalised, as an XML parser reads
// character data; a malformed reference stays as written.
std::string xmlUnescape(std::string_view s);

}  // namespace kestro::platform
