// The IDs that place a message in its conversation, read from header blocks as mail programs
// write them.
#include "mail/mime/thread_ids.h"

#include <gtest/gtest.h>

namespace kestro::mail::mime {
namespace {

TEST(ThreadIDs, ReadFromTheHeaderBlock) {
  // raw is handed over whole, body included. id and parents are the expected IDs stripped of their
  // angle brackets, with parents in the order References lists them and the In-Reply-To ID last
  // when References lacks it.
  struct Case {
    std::string name, raw, id;
    std::vector<std::string> parents;
  };
  // The rows mix CRLF with bare LF, change the order of the headers and spell Message-ID in two
  // ways, so none of these may affect the result. An ID that is not there is expected as an empty
  // string, not as a failure.
  const std::vector<Case> cases = {
      {"a root", "Message-ID: <a@x>\r\nSubject: hi\r\n\r\nbody", "a@x", {}},
      {"References folded over lines, then In-Reply-To already among them",
       "Message-Id: <c@x>\nReferences: <a@x>\n\t<b@x>\nIn-Reply-To: <b@x>\n\nbody",
       "c@x",
       {"a@x", "b@x"}},
      {"In-Reply-To alone, with a date and a name around the ID",
       "In-Reply-To: <b@x> (Bob's message of \"Mon, 1 Jan 2024\")\r\nMessage-ID: <c@x>\r\n\r\n",
       "c@x",
       {"b@x"}},
      {"In-Reply-To not among References goes last",
       "References: <a@x>\r\nIn-Reply-To: <z@x>\r\nMessage-ID: <c@x>\r\n\r\n",
       "c@x",
       {"a@x", "z@x"}},
      {"a message naming itself is no parent of its own",
       "Message-ID: <a@x>\r\nReferences: <a@x> <p@x>\r\n\r\n",
       "a@x",
       {"p@x"}},
      {"headers of the body are not read", "Subject: x\r\n\r\nMessage-ID: <body@x>\r\nReferences: <b@x>\r\n", "", {}},
      {"no headers at all", "", "", {}},
      {"an ID without brackets", "Message-ID: bare@x\r\n\r\n", "bare@x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadThreadIDs(c.raw);
    EXPECT_EQ(got.MessageID, c.id);
    EXPECT_EQ(got.Parents, c.parents);
  }
}

}  // namespace
}  // namespace kestro::mail::mime
