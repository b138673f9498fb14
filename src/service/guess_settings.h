// Server settings guessed from an e-mail address, to pre-fill the add-account form.
#pragma once

#include <span>
#include <string_view>

#include "model/records.h"

namespace kestro::service {

// Microsoft 365's servers, used for Microsoft accounts (XOAUTH2).
inline constexpr std::string_view kMicrosoftIMAPHost = "outlook.office365.com";
inline constexpr std::string_view kMicrosoftSMTPHost = "smtp.office365.com";

struct ProviderSettings {
  std::string_view domain;
  std::string_view imapHost;
  int imapPort;
  std::string_view smtpHost;
  int smtpPort;
};

// The known providers, one row per address domain (lower case).
std::span<const ProviderSettings> providerTable();

// An Account with Email and Username set to the input as given, AuthType "password", and the
// servers of the address's domain (the text after the last "@", lower-cased): from the provider
// table on an exact match, else "imap.<domain>":993 and "smtp.<domain>":465. Without a domain the
// hosts stay empty and the ports 0. Never fails.
model::Account GuessSettings(std::string_view email);

}  // namespace kestro::service
