/*
 * Checks the mail settings guessed from an address alone. The first test runs GuessSettings over
 * known providers, domains missing from the table and texts without a domain, comparing hosts,
 * ports and the fields left blank. The second walks providerTable itself and pins its size and
 * port pairs, so a new or changed row means updating the counts there.
 */
#include "service/guess_settings.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace kestro::service {
namespace {

// One expected guess; the address must also come back unchanged as Username. Empty hosts with port
// 0 mean that nothing was guessed.
struct Want {
  std::string email, imapHost;
  int64_t imapPort;
  std::string smtpHost;
  int64_t smtpPort;
};

TEST(GuessSettings, GuessesFromTheDomain) {
  const Want cases[] = {
      {"ana@gmail.com", "imap.gmail.com", 993, "smtp.gmail.com", 587},
      {"ana@GoogleMail.COM", "imap.gmail.com", 993, "smtp.gmail.com", 587},
      {"ana@yahoo.co.uk", "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465},
      {"ana@me.com", "imap.mail.me.com", 993, "smtp.mail.me.com", 587},
      {"ana@gmx.de", "imap.gmx.com", 993, "mail.gmx.com", 587},
      {"ana@aol.com", "imap.aol.com", 993, "smtp.aol.com", 465},
      {"ana@zohomail.com", "imap.zoho.com", 993, "smtp.zoho.com", 465},
      {"ana@fastmail.fm", "imap.fastmail.com", 993, "smtp.fastmail.com", 465},
      {"ana@ya.ru", "imap.yandex.com", 993, "smtp.yandex.com", 465},
      {"ana@bk.ru", "imap.mail.ru", 993, "smtp.mail.ru", 465},
      {"ana@proton.me", "127.0.0.1", 1143, "127.0.0.1", 1025},
      {"ana@posteo.de", "posteo.de", 993, "posteo.de", 587},
      // Not in the table: derived host names.
      {"ana@example.ro", "imap.example.ro", 993, "smtp.example.ro", 465},
      {"ana@mail.gmail.com", "imap.mail.gmail.com", 993, "smtp.mail.gmail.com", 465},
      {"a@b@Corp.Example", "imap.corp.example", 993, "smtp.corp.example", 465},
      {"ana@ÎNCERCARE.ro", "imap.încercare.ro", 993, "smtp.încercare.ro", 465},
      // No domain: nothing guessed.
      {"ana", "", 0, "", 0},
      {"ana@", "", 0, "", 0},
      {"", "", 0, "", 0},
  };
  for (const auto& c : cases) {
    const auto a = GuessSettings(c.email);
    EXPECT_EQ(a.Email, c.email);
    EXPECT_EQ(a.Username, c.email);
    EXPECT_EQ(a.AuthType, "password");
    EXPECT_EQ(a.IMAPHost, c.imapHost) << c.email;
    EXPECT_EQ(a.IMAPPort, c.imapPort) << c.email;
    EXPECT_EQ(a.SMTPHost, c.smtpHost) << c.email;
    EXPECT_EQ(a.SMTPPort, c.smtpPort) << c.email;
    // What an address cannot tell stays empty for the user to fill in.
    EXPECT_TRUE(a.ID.empty() && a.Name.empty() && a.Password.empty() && a.Color.empty() && a.ClientID.empty());
  }
}

TEST(GuessSettings, TableHasOneRowPerLowerCaseDomainAndFixedPorts) {
  std::set<std::string_view> domains;
  std::map<std::pair<int, int>, int> ports;
  for (const auto& p : providerTable()) {
    // insert reports false for a domain already seen, so a duplicate row fails here.
    EXPECT_TRUE(domains.insert(p.domain).second) << p.domain;
    for (char c : p.domain) EXPECT_FALSE(c >= 'A' && c <= 'Z') << p.domain;
    ++ports[{p.imapPort, p.smtpPort}];
  }
  EXPECT_EQ(domains.size(), 28u);
  // Gmail, iCloud, GMX and the single-host provider use 993/587; Proton's bridge 1143/1025.
  EXPECT_EQ((ports[{993, 587}]), 2 + 3 + 3 + 1);
  EXPECT_EQ((ports[{1143, 1025}]), 3);
  // 28 - 9 - 3 leaves 16 rows, and since the three counts add up to 28, no row can have another
  // port pair.
  EXPECT_EQ((ports[{993, 465}]), 28 - 9 - 3);
}

}  // namespace
}  // namespace kestro::service
