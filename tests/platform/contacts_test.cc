// The contacts folder: files written exactly as Windows Contacts writes them, and read back
// from files written by us, by Windows, or damaged.
#include "platform/contacts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::readFile;
using kestro::testing::TempDir;
using model::Contact;

// Binary mode keeps line endings and NUL bytes as given. The stream closes on return, so the file
// is complete before the next step reads it.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// The directory iterator promises no order, so the names are sorted by bytes to make them
// comparable.
std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The display name takes two forms: the file name replaces < and > with underscores but keeps &,
// while the XML escapes all three, so the original name can be read back from the content.
TEST(Contacts, WritesTheExactFile) {
  TempDir t;
  const std::string dir = (t.path() / "Contacts").string();
  ASSERT_TRUE(addContactIn(dir, "Ana & Ion <Popescu>", "ana@example.ro").ok());
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"Ana & Ion _Popescu_.contact"});
  EXPECT_EQ(readFile(fs::path(dir) / "Ana & Ion _Popescu_.contact"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><c:contact xmlns:c=\"http://schemas.microsoft.com/Contact\" "
            "c:Version=\"1\"><c:NameCollection><c:Name><c:FormattedName>Ana &amp; Ion &lt;Popescu&gt;"
            "</c:FormattedName></c:Name></c:NameCollection><c:EmailAddressCollection><c:EmailAddress "
            "c:ElementID=\"1\"><c:Address>ana@example.ro</c:Address><c:Type>SMTP</c:Type></c:EmailAddress>"
            "</c:EmailAddressCollection></c:contact>");
  struct stat st {};
  // The call must succeed before st is read, otherwise the mode below would be that of a zeroed
  // structure.
  ASSERT_EQ(stat((fs::path(dir) / "Ana & Ion _Popescu_.contact").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto list = listContactsIn(dir);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Ana & Ion <Popescu>");
  EXPECT_EQ(list[0].Email, "ana@example.ro");
}

TEST(Contacts, EscapesEveryXMLSpecialAndForbiddenCharacter) {
  // Strings hold both sides because one input contains a NUL and needs an explicit length: 3 + 1 +
  // 4 + 1 = 9 bytes. XML 1.0 cannot carry NUL or 0x07 even as a reference, so they become U+FFFD,
  // as does a byte that is not UTF-8. Tab, LF and CR are written as references, which keeps a
  // parser from normalizing them.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a&b", "a&amp;b"},
      {"<>", "&lt;&gt;"},
      {"\"O'Brien\"", "&#34;O&#39;Brien&#34;"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {std::string("nul\0bell\x07", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"bad \xff utf8", "bad \xEF\xBF\xBD utf8"},
      {"Ștefan Îonescu 山田 🙂", "Ștefan Îonescu 山田 🙂"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST(Contacts, NamesRoundTripThroughAFile) {
  const std::string names[] = {
      "A & B",          "<script>alert(1)</script>", "Șerban \"Bănel\" O'Neil", "multi\nline\tname", "名前 🙂",
      "&amp; literally"};
  // The name "&amp; literally" shows that escapes are undone exactly once: a second pass would
  // turn it into "& literally". Line breaks and tabs inside a name have to survive as well.
  for (const auto& name : names) {
    auto c = parseContact(contactXML(name, "x@y.z"));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Name, name);
    EXPECT_EQ(c->Email, "x@y.z");
  }
}

TEST(Contacts, FileNamesStayInTheFolder) {
  EXPECT_EQ(contactFileName("a/b:c"), "a_b_c.contact");
  EXPECT_EQ(contactFileName("\"*/:<>?\\|"), "_________.contact");
  EXPECT_EQ(contactFileName(std::string("x\0y", 3)), "x_y.contact");
  // With the extension added, ".." becomes "...contact", an ordinary file name and no longer the
  // parent folder.
  EXPECT_EQ(contactFileName(".."), "...contact");

  TempDir t;
  const std::string dir = (t.path() / "Contacts").string();
  const std::string hostile[] = {"../../escape", "/etc/passwd", "..", "..\\..\\win", "a/../../b"};
  int i = 0;
  for (const auto& name : hostile) {
    // Each contact gets its own address, h0 to h4, because a known address writes nothing and the
    // counts below would then fall short.
    ASSERT_TRUE(addContactIn(dir, name, "h" + std::to_string(i++) + "@x.test").ok()) << name;
  }
  // A file that escaped by one level would appear here, next to the folder.
  EXPECT_EQ(dirEntries(t.path()), std::vector<std::string>{"Contacts"});
  EXPECT_EQ(dirEntries(dir).size(), std::size(hostile));
  EXPECT_EQ(listContactsIn(dir).size(), std::size(hostile));
}

TEST(Contacts, ASymlinkOfTheSameNameIsReplacedNotFollowed) {
  TempDir t;
  const fs::path dir = t.path() / "Contacts";
  fs::create_directories(dir);
  writeFile(t.path() / "outside.txt", "keep me");
  // The link has the very name the new contact will get, so a write that simply opened that path
  // would go through it and overwrite outside.txt.
  fs::create_symlink(t.path() / "outside.txt", dir / "Bob.contact");
  ASSERT_TRUE(addContactIn(dir.string(), "Bob", "bob@x.test").ok());
  EXPECT_EQ(readFile(t.path() / "outside.txt"), "keep me");
  // Checking the link itself, and not just the target, also rules out that the contact was put
  // under another name beside it.
  EXPECT_FALSE(fs::is_symlink(dir / "Bob.contact"));
  EXPECT_EQ(listContactsIn(dir.string()).at(0).Email, "bob@x.test");
}

// The file differs from our own output in several ways: an upper-case extension, the type ahead of
// the address, white space around the values, and hexadecimal, decimal and named references. The
// first of the two addresses is the one expected.
TEST(Contacts, ReadsWhatWindowsWrites) {
  TempDir t;
  const fs::path dir = t.path();
  // Shaped like a file from Windows Contacts: several namespaces, line breaks, two addresses.
  writeFile(dir / "Maria Pop.CONTACT",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<c:contact c:Version=\"1\" xmlns:c=\"http://schemas.microsoft.com/Contact\" "
            "xmlns:dt=\"http://schemas.microsoft.com/Contact/Extended\">\r\n"
            "\t<c:CreationDate>2024-01-01T10:00:00Z</c:CreationDate>\r\n"
            "\t<c:NameCollection><c:Name c:ElementID=\"9\">\r\n"
            "\t\t<c:FormattedName>\r\n   Maria &#x218;tefan&#39;s &quot;Pop&quot; &#169;\r\n</c:FormattedName>\r\n"
            "\t</c:Name></c:NameCollection>\r\n"
            "\t<c:EmailAddressCollection>\r\n"
            "\t\t<c:EmailAddress c:ElementID=\"1\"><c:Type>SMTP</c:Type>"
            "<c:Address> maria@example.ro </c:Address></c:EmailAddress>\r\n"
            "\t\t<c:EmailAddress c:ElementID=\"2\"><c:Address>second@example.ro</c:Address></c:EmailAddress>\r\n"
            "\t</c:EmailAddressCollection>\r\n</c:contact>\r\n");
  auto list = listContactsIn(dir.string());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Maria Ștefan's \"Pop\" ©");
  EXPECT_EQ(list[0].Email, "maria@example.ro");
}

TEST(Contacts, SkipsWhatIsNotAContact) {
  TempDir t;
  const fs::path dir = t.path();
  writeFile(dir / "no-address.contact", "<c:contact><c:FormattedName>Nobody</c:FormattedName></c:contact>");
  writeFile(dir / "unclosed.contact", "<c:Address>open@x.test");
  // The text starts with a NUL, so its length has to be given or the string would be empty. The 14
  // bytes include the terminating NUL of the literal.
  writeFile(dir / "binary.contact", std::string("\0\xff\xfe<c:Address", 14));
  writeFile(dir / "other.txt", "<c:Address>txt@x.test</c:Address>");
  writeFile(dir / "contact", "<c:Address>noext@x.test</c:Address>");
  writeFile(dir / "empty.contact", "<c:Address>   </c:Address>");
  writeFile(dir / "noname.contact", "<c:FormattedName> </c:FormattedName><c:Address>only@x.test</c:Address>");
  fs::create_directory(dir / "folder.contact");
  ASSERT_EQ(mkfifo((dir / "pipe.contact").c_str(), 0600), 0);  // would block a plain read
  writeFile(dir / "unreadable.contact", "<c:Address>secret@x.test</c:Address>");
  // The permissions are removed after writing, since opening the file for writing would fail
  // without them.
  fs::permissions(dir / "unreadable.contact", fs::perms::none);
  // The target is never created, so the entry is listed in the folder but cannot be opened.
  fs::create_symlink(dir / "missing-target", dir / "dangling.contact");

  auto list = listContactsIn(dir.string());
  std::vector<std::string> emails;
  for (const auto& c : list) emails.push_back(c.Email);
  if (geteuid() == 0) {
    // root reads files whatever their permissions.
    EXPECT_EQ(emails, (std::vector<std::string>{"only@x.test", "secret@x.test"}));
  } else {
    EXPECT_EQ(emails, (std::vector<std::string>{"only@x.test"}));
  }
  // The file noname.contact has a name made of a single space, which counts as empty once trimmed.
  EXPECT_EQ(list.at(0).Name, "only@x.test") << "an empty name is replaced by the address";
}

TEST(Contacts, MissingFolderListsNothing) {
  TempDir t;
  // A missing folder gives an empty list and no error, so a user without contacts needs no special
  // handling.
  EXPECT_TRUE(listContactsIn((t.path() / "absent").string()).empty());
  EXPECT_TRUE(listContactsIn("").empty());
}

TEST(Contacts, DedupeKeepsTheFirstFileAndSortsByName) {
  TempDir t;
  const fs::path dir = t.path();
  // The same address in two spellings. b.contact is written first, yet the entry from a.contact
  // has to win, so file name order decides and not the order of writing.
  writeFile(dir / "b.contact", contactXML("Zed", "Same@X.test"));
  writeFile(dir / "a.contact", contactXML("Ann", "same@x.test"));
  writeFile(dir / "c.contact", contactXML("bob", "b2@x.test"));
  writeFile(dir / "d.contact", contactXML("Bob", "b1@x.test"));
  writeFile(dir / "e.contact", contactXML("álvaro", "al@x.test"));
  auto list = listContactsIn(dir.string());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : list) got.emplace_back(c.Name, c.Email);
  // Bob from d.contact comes ahead of bob from c.contact, so names differing just in case are not
  // left in file order. The accented name sorts after the ASCII ones.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Ann", "same@x.test"}, {"Bob", "b1@x.test"}, {"bob", "b2@x.test"}, {"álvaro", "al@x.test"}}));
  // Keys are compared after trimming and lower-casing, also beyond ASCII.
  auto d = dedupeSort({{"A", " ÄB@x.test"}, {"B", "äb@x.test "}, {"C", ""}, {"D", "   "}});
  // B has the same key as A once trimmed and lower-cased, and C and D have no address left after
  // trimming, so one of the four entries remains.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Name, "A");
}

TEST(Contacts, AddingIsIdempotentPerAddressAndKeepsSameName) {
  TempDir t;
  const std::string dir = (t.path() / "nested" / "Contacts").string();
  ASSERT_TRUE(addContactIn(dir, "Ion", "ion@x.test").ok());
  // The address matches despite its case, so the call succeeds without creating "Another Ion" or
  // renaming the first contact.
  ASSERT_TRUE(addContactIn(dir, "Another Ion", "ION@X.TEST").ok());
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"Ion.contact"}) << "a known address writes nothing";

  // Another contact of the same display name gets a file of its own; none is lost.
  ASSERT_TRUE(addContactIn(dir, "Ion", "other@x.test").ok());
  ASSERT_TRUE(addContactIn(dir, "Ion", "third@x.test").ok());
  // A space sorts before a dot, so "Ion (2)" and "Ion (3)" are listed ahead of plain "Ion".
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"Ion (2).contact", "Ion (3).contact", "Ion.contact"}));
  auto list = listContactsIn(dir);
  ASSERT_EQ(list.size(), 3u);
  // For equal names the addresses come out in ascending order: ion, other, third. File order would
  // have put ion last.
  EXPECT_EQ(list[0].Email, "ion@x.test");
  EXPECT_EQ(list[1].Email, "other@x.test");
  EXPECT_EQ(list[2].Email, "third@x.test");
}

// Editing keeps the file and what else it holds; deleting removes every file of the address.
TEST(Contacts, EditAndDelete) {
  TempDir t;
  const std::string dir = (t.path() / "Contacts").string();
  fs::create_directories(dir);
  // The phone number has no place in the name and address the list returns, so an edit that
  // rebuilt the file from those two would lose it.
  writeFile(fs::path(dir) / "Maria.contact",
            "<?xml version=\"1.0\"?><c:contact xmlns:c=\"http://schemas.microsoft.com/Contact\">"
            "<c:NameCollection><c:Name><c:FormattedName>Maria</c:FormattedName></c:Name></c:NameCollection>"
            "<c:PhoneNumberCollection><c:PhoneNumber><c:Number>+40 700</c:Number></c:PhoneNumber>"
            "</c:PhoneNumberCollection><c:EmailAddressCollection><c:EmailAddress><c:Address>maria@x.test"
            "</c:Address></c:EmailAddress></c:EmailAddressCollection></c:contact>");
  ASSERT_TRUE(addContactIn(dir, "Ion", "ion@x.test").ok());

  // The contact is found whatever the case of the address, and the new address is trimmed before
  // it is stored.
  ASSERT_TRUE(updateContactIn(dir, "MARIA@x.test", "Maria & Co", " maria@y.test ").ok());
  const std::string edited = readFile(fs::path(dir) / "Maria.contact");
  EXPECT_NE(edited.find("<c:Number>+40 700</c:Number>"), std::string::npos);
  EXPECT_NE(edited.find("<c:FormattedName>Maria &amp; Co</c:FormattedName>"), std::string::npos);
  EXPECT_EQ(listContactsIn(dir), (std::vector<model::Contact>{{"Ion", "ion@x.test"}, {"Maria & Co", "maria@y.test"}}));

  // An empty name shows the address; errors change nothing.
  ASSERT_TRUE(updateContactIn(dir, "ion@x.test", "", "ion@x.test").ok());
  EXPECT_EQ(listContactsIn(dir).at(0), (model::Contact{"ion@x.test", "ion@x.test"}));
  // Maria holds this address in lower case, so the clash is found regardless of case, and the
  // message repeats it as it was typed.
  EXPECT_EQ(updateContactIn(dir, "ion@x.test", "Ion", "maria@Y.test").error().message(),
            "există deja un contact cu adresa maria@Y.test");
  EXPECT_EQ(updateContactIn(dir, "nobody@x.test", "N", "n@x.test").error().message(), "contactul nu există");
  EXPECT_EQ(updateContactIn(dir, "ion@x.test", "Ion", "no-at").error().message(), "adresă de e-mail nevalidă");
  // Catches a refused edit that added or removed an entry on its way to the error.
  EXPECT_EQ(listContactsIn(dir).size(), 2u);

  // Written directly, because addContactIn would find the address already known and create no
  // second file.
  writeFile(fs::path(dir) / "Maria again.contact", contactXML("Maria", "MARIA@y.test"));
  ASSERT_TRUE(deleteContactIn(dir, "maria@y.test").ok());
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"Ion.contact"});
  // Deleting an address that is no longer there is an error, unlike adding one that already
  // exists.
  EXPECT_EQ(deleteContactIn(dir, "maria@y.test").error().message(), "contactul nu există");
}

TEST(Contacts, UnwritableFolderGivesTheError) {
  TempDir t;
  // A regular file stands where a parent folder is needed. This makes the creation fail for root
  // too, which removed permissions would not.
  writeFile(t.path() / "file", "x");
  auto st = addContactIn((t.path() / "file" / "Contacts").string(), "A", "a@x.test");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("mkdir"), std::string::npos) << st.error().message();
}

// Points HOME at a temporary folder for one test. The environment belongs to the whole process, so
// the old value has to be put back, or later tests would use a folder that has been deleted.
class ContactsInHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    if (h) saved_ = h;
    setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  // Destroyed with the fixture, after TearDown has run, so HOME never points at a removed folder.
  TempDir home_;
  // Empty means that HOME was not set, which differs from being set to an empty text: the first is
  // undone with unsetenv, the second with setenv.
  std::optional<std::string> saved_;
};

TEST_F(ContactsInHome, AddContactChecksAndTrimsTheAddress) {
  EXPECT_EQ(windowsContactsDir(), home_.str() + "/Contacts");
  // A blank address or one without an at sign is ignored without an error. The missing folder
  // shows that the check comes before anything is created.
  ASSERT_TRUE(AddContact("Nobody", "   ").ok());
  ASSERT_TRUE(AddContact("Nobody", "no-at-sign").ok());
  EXPECT_FALSE(fs::exists(home_.path() / "Contacts"));

  // Without a name the trimmed address serves as the display name and also as the base of the file
  // name. The at sign is not a reserved character and stays.
  ASSERT_TRUE(AddContact("", "  lone@x.test \n").ok());
  ASSERT_TRUE(AddContact("Named", "named@x.test").ok());
  auto list = listContactsWindows();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "lone@x.test");
  EXPECT_EQ((*list)[0].Email, "lone@x.test");
  EXPECT_TRUE(fs::exists(home_.path() / "Contacts" / "lone@x.test.contact"));
  EXPECT_EQ((*list)[1].Name, "Named");
}

}  // namespace
}  // namespace kestro::platform
