/*
 * Proposes mail servers for an address by looking its domain up in a constant table, and builds
 * host names from the domain when no row matches. Nothing is contacted or checked, so the result
 * is a starting point that may be wrong. The table is fixed at compile time, so reading it needs
 * no lock.
 */
#include "service/guess_settings.h"

#include <array>
#include <string>

#include "platform/text.h"

namespace kestro::service {
namespace {

// Views of string literals, which live as long as the program, so table rows and their copies can
// hold them freely.
constexpr std::string_view kGmailIMAP = "imap.gmail.com", kGmailSMTP = "smtp.gmail.com";
constexpr std::string_view kYahooIMAP = "imap.mail.yahoo.com", kYahooSMTP = "smtp.mail.yahoo.com";
constexpr std::string_view kICloudIMAP = "imap.mail.me.com", kICloudSMTP = "smtp.mail.me.com";
constexpr std::string_view kGMXIMAP = "imap.gmx.com", kGMXSMTP = "mail.gmx.com";
constexpr std::string_view kAOLIMAP = "imap.aol.com", kAOLSMTP = "smtp.aol.com";
constexpr std::string_view kZohoIMAP = "imap.zoho.com", kZohoSMTP = "smtp.zoho.com";
constexpr std::string_view kFastmailIMAP = "imap.fastmail.com", kFastmailSMTP = "smtp.fastmail.com";
constexpr std::string_view kYandexIMAP = "imap.yandex.com", kYandexSMTP = "smtp.yandex.com";
constexpr std::string_view kMailRuIMAP = "imap.mail.ru", kMailRuSMTP = "smtp.mail.ru";
// Proton is reached through Proton Mail Bridge running on the same computer.
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kPosteo = "posteo.de";

// The size is written out: one row too many fails to compile, but one too few is silently filled
// with an empty row, so change the number together with the rows. Domains must be in lower case,
// because the lookup compares them exactly with a lower-cased one. Port 993 is IMAP over TLS; for
// sending, 465 starts with TLS and 587 upgrades by STARTTLS.
constexpr std::array<ProviderSettings, 28> kProviders{{
    {"gmail.com", kGmailIMAP, 993, kGmailSMTP, 587},
    {"googlemail.com", kGmailIMAP, 993, kGmailSMTP, 587},
    {"yahoo.com", kYahooIMAP, 993, kYahooSMTP, 465},
    {"yahoo.co.uk", kYahooIMAP, 993, kYahooSMTP, 465},
    {"ymail.com", kYahooIMAP, 993, kYahooSMTP, 465},
    {"rocketmail.com", kYahooIMAP, 993, kYahooSMTP, 465},
    {"icloud.com", kICloudIMAP, 993, kICloudSMTP, 587},
    {"me.com", kICloudIMAP, 993, kICloudSMTP, 587},
    {"mac.com", kICloudIMAP, 993, kICloudSMTP, 587},
    {"gmx.de", kGMXIMAP, 993, kGMXSMTP, 587},
    {"gmx.com", kGMXIMAP, 993, kGMXSMTP, 587},
    {"gmx.net", kGMXIMAP, 993, kGMXSMTP, 587},
    {"aol.com", kAOLIMAP, 993, kAOLSMTP, 465},
    {"zoho.com", kZohoIMAP, 993, kZohoSMTP, 465},
    {"zohomail.com", kZohoIMAP, 993, kZohoSMTP, 465},
    {"fastmail.com", kFastmailIMAP, 993, kFastmailSMTP, 465},
    {"fastmail.fm", kFastmailIMAP, 993, kFastmailSMTP, 465},
    {"yandex.ru", kYandexIMAP, 993, kYandexSMTP, 465},
    {"yandex.com", kYandexIMAP, 993, kYandexSMTP, 465},
    {"ya.ru", kYandexIMAP, 993, kYandexSMTP, 465},
    {"mail.ru", kMailRuIMAP, 993, kMailRuSMTP, 465},
    {"inbox.ru", kMailRuIMAP, 993, kMailRuSMTP, 465},
    {"list.ru", kMailRuIMAP, 993, kMailRuSMTP, 465},
    {"bk.ru", kMailRuIMAP, 993, kMailRuSMTP, 465},
    {"proton.me", kLoopback, 1143, kLoopback, 1025},
    {"pm.me", kLoopback, 1143, kLoopback, 1025},
    {"protonmail.com", kLoopback, 1143, kLoopback, 1025},
    {"posteo.de", kPosteo, 993, kPosteo, 587},
}};

}  // namespace

std::span<const ProviderSettings> providerTable() {
  return kProviders;
}

model::Account GuessSettings(std::string_view email) {
  model::Account a;
  a.Email = std::string(email);
  a.Username = std::string(email);
  a.AuthType = std::string(model::kAuthPassword);
  // The last "@" counts, since a quoted local part may contain one itself.
  const auto at = email.rfind('@');
  // Covers both "ann" and "ann@": the address, user name and sign-in type are already set, the
  // servers are not.
  if (at == std::string_view::npos || at + 1 == email.size()) return a;
  const std::string domain = platform::toLower(email.substr(at + 1));
  for (const auto& p : kProviders) {
    // A subdomain does not match its parent's row: "mail.gmx.de" falls through to the built names.
    if (p.domain == domain) {
      a.IMAPHost = std::string(p.imapHost);
      a.IMAPPort = p.imapPort;
      a.SMTPHost = std::string(p.smtpHost);
      a.SMTPPort = p.smtpPort;
      return a;
    }
  }
  // "Example.org" gives imap.example.org with 993 and smtp.example.org with 465.
  a.IMAPHost = "imap." + domain;
  a.IMAPPort = 993;
  a.SMTPHost = "smtp." + domain;
  a.SMTPPort = 465;
  return a;
}

}  // namespace kestro::service
