// A stored message turned into its search document: the part of indexing that needs no lock, so
// that it can run on any thread (the search index itself has a single writer).
#pragma once

#include <string_view>

#include "model/records.h"
#include "model/result.h"
#include "search/doc.h"

namespace kestro::service {

// Parses raw (the message's raw file) and returns the document to index; m takes what the raw
// file teaches its row: the snippet, the attachment mark and, for rows stored before raw 8-bit
// header bytes were decoded, the decoded header texts. Errors are the parser's, unwrapped.
Result<search::Doc> docForIndex(model::MessageMeta& m, std::string_view raw);

}  // namespace kestro::service
