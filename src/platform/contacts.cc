/*
 * Keeps an address book as a folder of XML .contact files, from each of which one address and one
 * display name are read. Listing, updating and deleting all start from contactFilesIn, which
 * filters names, reads and parses; adding goes through listContactsIn to detect a known address,
 * then picks a free file name. Writes end in writeFileReplacing, which swaps a finished temporary
 * file into place. Nothing is held in memory between calls: the folder is read again each time.
 * The Windows-named functions apply the same operations to the Contacts folder under the home
 * directory.
 */
#include "platform/contacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include <unicode/utf8.h>

#include "model/file_name.h"
#include "model/html_escape.h"
#include "platform/text.h"
#include "platform/user_dirs.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument because cleanup calls made before the message is built may
// overwrite errno.
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Only the part from the last dot counts, with ASCII case ignored: "Ana.CONTACT" passes,
// "ana.contact.bak" does not. A leftover ".kestro-contact-" temporary file fails too, since its
// only dot is the leading one and the whole name is then compared.
bool isContactFileName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  constexpr std::string_view want = ".contact";
  if (ext.size() != want.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The whole file, or nothing for anything that is not a regular file of sensible size: a FIFO or
// device named *.contact must not block or flood the listing.
std::optional<std::string> readContactFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, not the path, so it describes the very file that is
  // read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxContactFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The size is tested again while reading, because the file may have grown since fstat.
    if (data.size() > kMaxContactFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

// The text between the first opening tag and the first closing tag after it.
std::optional<std::string_view> firstElementText(std::string_view xml, std::string_view tag) {
  // The opening tag must match exactly, so an element written with attributes is not found. The
  // returned view points into xml and lives only as long as that text.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const auto start = a + open.size();
  const auto b = xml.find(close, start);
  if (b == std::string_view::npos) return std::nullopt;
  return xml.substr(start, b - start);
}

// The characters XML 1.0 allows: surrogates, U+FFFE, U+FFFF and control characters other than tab,
// line feed and carriage return are excluded.
bool isXMLChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void appendCodePoint(std::string& out, uint32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool bad = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), bad);
  if (!bad) out.append(buf, static_cast<size_t>(n));
}

// The value of a reference body ("amp", "#38", "#x26"), or nullopt when it is not a valid one.
std::optional<std::string> resolveReference(std::string_view body) {
  if (body == "amp") return "&";
  if (body == "lt") return "<";
  if (body == "gt") return ">";
  if (body == "quot") return "\"";
  if (body == "apos") return "'";
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  const bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Eight digits at most keep the sum within 32 bits: the largest values are FFFFFFFF in
  // hexadecimal and 99999999 in decimal. For "#x26" the digits give 2 * 16 + 6 = 38, the
  // ampersand.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char ch : digits) {
    uint32_t d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<uint32_t>(ch - '0');
    } else if (hex && ch >= 'a' && ch <= 'f') {
      d = static_cast<uint32_t>(ch - 'a' + 10);
    } else if (hex && ch >= 'A' && ch <= 'F') {
      d = static_cast<uint32_t>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * (hex ? 16 : 10) + d;
  }
  // Rejects what parses as a number but is no XML character, such as "#0" or the surrogate
  // "#xD800".
  if (!isXMLChar(v)) return std::nullopt;
  std::string out;
  appendCodePoint(out, v);
  return out;
}

}  // namespace

// Returns an empty path when there is no home directory; listing then finds nothing and adding
// does nothing, rather than working on a relative path.
std::string windowsContactsDir() {
  const std::string home = homeDir();
  if (home.empty()) return {};
  return (fs::path(home) / "Contacts").string();
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // U8_NEXT moves i past the character it decodes and gives a negative c for ill-formed UTF-8.
    // For the ASCII cases below, the character is therefore the byte at i - 1.
    U8_NEXT(p, i, len, c);
    switch (c) {
      case '&':
      case '<':
      case '>':
      case '"':
      case '\'':
        model::appendEscapedHTML(out, s.substr(static_cast<size_t>(i) - 1, 1));  // one ASCII byte
        break;
      // Tab and line breaks are written as references so that they survive reading: parseContact
      // trims before it unescapes, and xmlUnescape turns a raw carriage return into a line feed.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Ill-formed bytes and characters XML forbids become U+FFFD, so the output stays
        // well-formed whatever the input holds.
        appendCodePoint(out, c < 0 || !isXMLChar(static_cast<uint32_t>(c)) ? 0xFFFD : static_cast<uint32_t>(c));
    }
  }
  return out;
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Raw CRLF and lone CR both become one line feed, as XML line ends do. A carriage return given
    // as a reference is resolved further down and stays as it is.
    if (c == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    if (c == '&') {
      const auto semi = s.find(';', i + 1);
      // The distance limit leaves room for the longest body resolveReference accepts, ten
      // characters as in "#x0010FFFF", and ignores a semicolon far away. An ampersand that starts
      // no valid reference is copied literally.
      if (semi != std::string_view::npos && semi - i <= 12) {
        if (auto v = resolveReference(s.substr(i + 1, semi - i - 1))) {
          out += *v;
          // Continues after the semicolon, so resolved text is not scanned again: "&amp;lt;"
          // yields "&lt;" and not "<".
          i = semi;
          continue;
        }
      }
    }
    out += c;
  }
  return out;
}

// The address is required and the name is optional, with the address standing in for a missing or
// empty one. The address may itself be empty; dedupeSort drops such contacts.
std::optional<model::Contact> parseContact(std::string_view xml) {
  const auto address = firstElementText(xml, "c:Address");
  if (!address) return std::nullopt;
  model::Contact c;
  c.Email = xmlUnescape(trimSpace(*address));
  if (const auto name = firstElementText(xml, "c:FormattedName")) c.Name = xmlUnescape(trimSpace(*name));
  if (c.Name.empty()) c.Name = c.Email;
  return c;
}

// Addresses are compared trimmed and lowercased, and the first contact with a given address wins,
// so the order of the input decides which duplicate survives. The result is ordered by lowercased
// name, then by address.
std::vector<model::Contact> dedupeSort(std::vector<model::Contact> list) {
  std::vector<model::Contact> kept;
  std::unordered_set<std::string> seen;
  for (auto& c : list) {
    std::string key = toLower(trimSpace(c.Email));
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    kept.push_back(std::move(c));
  }
  // The lowercased names are computed once here instead of in every comparison of the sort.
  std::vector<std::pair<std::string, model::Contact>> keyed;
  keyed.reserve(kept.size());
  for (auto& c : kept) keyed.emplace_back(toLower(c.Name), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.Email < b.second.Email;
  });
  std::vector<model::Contact> out;
  out.reserve(keyed.size());
  for (auto& [_, c] : keyed) out.push_back(std::move(c));
  return out;
}

namespace {

struct ContactFile {
  // Together with the folder this lets an update or deletion reach the file the contact came from.
  std::string name;  // the file's name in the folder
  // Kept whole so that updateContactIn can change two elements and leave the rest of the text
  // alone.
  std::string xml;
  model::Contact contact;
};

// Every readable contact file of the folder, in file-name order.
std::vector<ContactFile> contactFilesIn(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (isContactFileName(name)) names.push_back(std::move(name));
  }
  // Directory order is arbitrary; sorting makes it predictable which of several files with the
  // same address comes first, and so which one is listed and updated.
  std::sort(names.begin(), names.end());
  std::vector<ContactFile> found;
  for (auto& name : names) {
    auto data = readContactFile((fs::path(dir) / name).string());
    if (!data) continue;
    // Moving the XML out after parsing is fine because the contact owns its strings and holds no
    // views into it.
    if (auto c = parseContact(*data)) found.push_back({std::move(name), std::move(*data), std::move(*c)});
  }
  return found;
}

}  // namespace

// An empty, missing or unopenable folder gives an empty list, not an error.
std::vector<model::Contact> listContactsIn(const std::string& dir) {
  std::vector<model::Contact> found;
  for (auto& f : contactFilesIn(dir)) found.push_back(std::move(f.contact));
  return dedupeSort(std::move(found));
}

Result<std::vector<model::Contact>> listContactsWindows() {
  return listContactsIn(windowsContactsDir());
}

std::string contactFileName(std::string_view name) {
  return model::replaceReservedFileChars(name) + ".contact";
}

// The FormattedName and Address tags carry no attributes, because firstElementText and
// withElementText look for the bare tags.
std::string contactXML(std::string_view name, std::string_view email) {
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  x += "<c:contact xmlns:c=\"";
  x += kContactNamespace;
  x += "\" c:Version=\"1\"><c:NameCollection><c:Name><c:FormattedName>";
  x += xmlEscape(name);
  x += "</c:FormattedName></c:Name></c:NameCollection>";
  x += "<c:EmailAddressCollection><c:EmailAddress c:ElementID=\"1\"><c:Address>";
  x += xmlEscape(email);
  x += "</c:Address><c:Type>SMTP</c:Type></c:EmailAddress></c:EmailAddressCollection>";
  x += "</c:contact>";
  return x;
}

namespace {

// Creates missing parents first by recursion, which stops at an existing directory, at the root or
// at the first part of a relative path.
Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) KESTRO_TRY_STATUS(makeDirs(dir.parent_path()));
  // EEXIST is tolerated, since another process may create the directory after the check above. The
  // test that follows then rejects anything of that name that is not a directory.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", dir.string(), errno);
  if (!fs::is_directory(dir, ec)) return sysError("mkdir", dir.string(), ENOTDIR);
  return {};
}

// Written beside the target and renamed over it, so that a full disk leaves the earlier file whole
// and a symbolic link of the same name is replaced rather than followed out of the folder.
Status writeFileReplacing(const fs::path& dir, const std::string& name, std::string_view data) {
  // The temporary file lies in the target folder so that the rename stays within one file system.
  // mkostemp writes the real name into tmpl, which the later calls use.
  std::string tmpl = (dir / ".kestro-contact-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sysError("open", (dir / name).string(), errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return sysError(op, (dir / name).string(), err);
  };
  // mkostemp creates the file for its owner only; this gives it the usual readable mode,
  // independent of the umask.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    // A write may accept only part of the data, so the loop resumes from the first byte not yet
    // written.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so the result is checked before the
  // earlier file is replaced.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return sysError("write", (dir / name).string(), err);
  }
  if (::rename(tmpl.c_str(), (dir / name).c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return sysError("rename", (dir / name).string(), err);
  }
  return {};
}

// The contact's file name, or "name (2).contact", "name (3).contact", ... while a file of that
// name holds another contact: a contact of the same display name keeps its own file. What is
// not a readable contact (a link out of the folder, a broken file) may be replaced.
std::string freeContactFileName(const fs::path& dir, std::string_view name) {
  const std::string base = model::replaceReservedFileChars(name);
  std::string file = base + ".contact";
  for (int n = 2; n < 1000; ++n) {
    struct stat st {};
    const std::string path = (dir / file).string();
    // lstat does not follow links, so a symbolic link counts as replaceable here, and the rename
    // later replaces the link itself.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file;
    const auto data = readContactFile(path);
    if (!data || !parseContact(*data)) return file;
    // With "Ana.contact" taken, n = 2 makes "Ana (2).contact", which the next round checks.
    file = base + " (" + std::to_string(n) + ").contact";
  }
  return file;
}

}  // namespace

// A contact whose address is already listed, ignoring case, leaves the folder unchanged and counts
// as success; the stored name is not updated.
Status addContactIn(const std::string& dir, std::string_view name, std::string_view email) {
  if (dir.empty()) return {};
  KESTRO_TRY_STATUS(makeDirs(dir));
  const std::string want = toLower(email);
  for (const auto& c : listContactsIn(dir)) {
    if (toLower(c.Email) == want) return {};
  }
  return writeFileReplacing(dir, freeContactFileName(dir, name), contactXML(name, email));
}

namespace {

// The XML with the text of the first element of the tag replaced; nullopt without one.
std::optional<std::string> withElementText(std::string_view xml, std::string_view tag, std::string_view text) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const auto start = a + open.size();
  const auto b = xml.find(close, start);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(xml.substr(0, start)) + xmlEscape(text) + std::string(xml.substr(b));
}

}  // namespace

Status updateContactIn(const std::string& dir, std::string_view oldEmail, std::string_view name,
                       std::string_view email) {
  const std::string_view addr = trimSpace(email);
  if (addr.empty() || addr.find('@') == std::string_view::npos) return Error("adresă de e-mail nevalidă");
  const std::string oldKey = toLower(trimSpace(oldEmail));
  const std::string newKey = toLower(addr);
  const std::string shown = name.empty() ? std::string(addr) : std::string(name);
  auto files = contactFilesIn(dir);
  // Points into files, which must therefore stay unmodified until the write below.
  const ContactFile* target = nullptr;
  for (const auto& f : files) {
    const std::string key = toLower(trimSpace(f.contact.Email));
    // The first match in file-name order is the one dedupeSort keeps, so the contact edited is the
    // one shown.
    if (key == oldKey && !target) target = &f;
    // The loop goes on after the target is found, to catch a later file that already has the new
    // address. Equal keys are exempt, so changing only the name or the letter case of the address
    // is allowed.
    if (key == newKey && key != oldKey) return Error("există deja un contact cu adresa " + std::string(addr));
  }
  if (!target) return Error("contactul nu există");
  // Edited in place, so that what else the file holds (from Windows Contacts: phones, photo)
  // stays; a file without the elements is written afresh.
  auto xml = withElementText(target->xml, "c:Address", addr);
  if (xml) xml = withElementText(*xml, "c:FormattedName", shown);
  // The file keeps its name even when the display name changes.
  return writeFileReplacing(dir, target->name, xml ? *xml : contactXML(shown, addr));
}

Status deleteContactIn(const std::string& dir, std::string_view email) {
  const std::string key = toLower(trimSpace(email));
  bool found = false;
  // Removes each file with this address, not just the first: the listing hides duplicates, and a
  // remaining one would make the contact reappear. A file already gone counts as removed, while
  // any other failure stops the loop with earlier removals done.
  for (const auto& f : contactFilesIn(dir)) {
    if (toLower(trimSpace(f.contact.Email)) != key) continue;
    found = true;
    const std::string path = (fs::path(dir) / f.name).string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  }
  if (!found) return Error("contactul nu există");
  return {};
}

Status updateContactWindows(std::string_view oldEmail, std::string_view name, std::string_view email) {
  return updateContactIn(windowsContactsDir(), oldEmail, name, email);
}

Status deleteContactWindows(std::string_view email) {
  return deleteContactIn(windowsContactsDir(), email);
}

Status addContactWindows(std::string_view name, std::string_view email) {
  return addContactIn(windowsContactsDir(), name, email);
}

// Text without an address in it is ignored and reported as success, so only a failure to store a
// usable address reaches the caller. An empty name is replaced by the address.
Status AddContact(std::string_view name, std::string_view email) {
  const std::string_view addr = trimSpace(email);
  if (addr.empty() || addr.find('@') == std::string_view::npos) return {};
  return addContactWindows(name.empty() ? addr : name, addr);
}

}  // namespace kestro::platform
