// The search document of one message, a search hit, and the document identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/instant.h"

namespace kestro::search {

struct Doc {
  std::string Account;
  std::string Folder;
  uint32_t UID = 0;
  std::string From;
  std::string FromName;
  std::string To;
  std::string Subject;
  std::string Body;
  // File names of all attachments joined by one blank ("attachment" for a nameless one).
  std::string AttachNames;
  model::Instant Date;
  bool HasAttach = false;
  bool Seen = false;
};

struct Hit {
  std::string Account;
  std::string Folder;
  uint32_t UID = 0;
  double Score = 0;  // higher is better
  // HTML-escaped excerpts of the matched text fields, matched words inside <mark>.
  std::vector<std::string> Fragments;
};

// account + "|" + folder + "|" + decimal UID.
std::string docID(std::string_view account, std::string_view folder, uint32_t uid);

struct ParsedDocID {
  std::string Account;
  std::string Folder;
  uint32_t UID = 0;
};

// Splits at "|" into at most three parts (the last keeps further "|"). Fewer than three parts
// give empty account and folder and UID 0; a third part that is not a decimal uint32 gives UID 0.
// Only for identifiers whose account and folder hold no "|": search hits carry their own
// account, folder and UID and never go through this.
ParsedDocID parseDocID(std::string_view id);

}  // namespace kestro::search
