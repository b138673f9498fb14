/*
 * Exercises reading mail that is already stored locally, with no server behind it. The helper
 * writes a raw message to the eml store and a row pointing at that file to the index, and the
 * tests then ask the service for the message by the same account, folder and UID. Row and file can
 * part ways, so a lost file and a lost row are checked as separate failures. The last test calls
 * the file name functions directly, since saving attachments depends on the names they give.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "service/file_names.h"
#include "service_env.h"
#include "storage/eml_store.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::Env;

// Stores a raw message locally as synchronisation would.
model::MessageMeta store(Env& env, uint32_t uid, const std::string& raw) {
  // The file is written first because the row needs the path that the write returns.
  auto path = env.svc->context().eml.Write("acme", "INBOX", uid, raw);
  EXPECT_TRUE(path.ok());
  model::MessageMeta m;
  m.AccountID = "acme";
  m.Folder = "INBOX";
  m.UID = uid;
  // A failed write is recorded above without leaving the function, so the row then gets an empty
  // path instead of dereferencing the error.
  m.Path = path.ok() ? *path : "";
  EXPECT_TRUE(env.svc->context().mi.Upsert(m).ok());
  return m;
}

TEST(ServiceReading, MessageBodySourceAndAttachments) {
  Env env;
  const std::string raw = testenv::withAttachment("Report", "a.pdf", "JVBERi0xLjQK");
  store(env, 42, raw);
  auto body = env.svc->GetMessage("acme", "INBOX", 42);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_NE(body->Text.find("See the report attached."), std::string::npos);
  ASSERT_EQ(body->Attachments.size(), 1u);
  EXPECT_EQ(body->Attachments[0].Filename, "a.pdf");
  EXPECT_FALSE(body->Meta.Seen);
  EXPECT_EQ(*env.svc->MessageSource("acme", "INBOX", 42), raw);

  auto uri = env.svc->AttachmentDataURI("acme", "INBOX", 42, 0);
  ASSERT_TRUE(uri.ok());
  EXPECT_EQ(*uri, "data:application/pdf;base64,JVBERi0xLjQK");
  // Attachments are counted from 0, so with one attachment index 1 is already past the end.
  EXPECT_FALSE(env.svc->AttachmentDataURI("acme", "INBOX", 42, 1).ok());

  std::vector<std::string> saved;
  for (int i = 0; i < 3; ++i) {
    auto p = env.svc->SaveAttachment("acme", "INBOX", 42, 0);
    ASSERT_TRUE(p.ok()) << p.error().message();
    saved.push_back(std::filesystem::path(*p).filename().string());
    EXPECT_EQ(kestro::testing::readFile(*p), "%PDF-1.4\n");
  }
  // Saving again never overwrites: the number goes before the extension and counts up from 1.
  EXPECT_EQ(saved, (std::vector<std::string>{"a.pdf", "a (1).pdf", "a (2).pdf"}));
}

TEST(ServiceReading, HostileAttachmentNamesStayInDownloads) {
  Env env;
  struct {
    const char* name;
    // A name made of dots alone has each dot replaced, while "../../evil.sh" loses only its
    // slashes and becomes ".._.._evil.sh", a single path component.
    const char* saved;
  } cases[] = {{"..", "__"}, {"x:y?.txt", "x_y_.txt"}, {"../../evil.sh", ".._.._evil.sh"}};
  uint32_t uid = 1;
  for (const auto& c : cases) {
    store(env, uid, testenv::withAttachment("n", c.name, "aGk="));
    auto p = env.svc->SaveAttachment("acme", "INBOX", uid, 0);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(std::filesystem::path(*p).parent_path(), env.dir.path() / "home" / "Downloads") << c.name;
    EXPECT_EQ(std::filesystem::path(*p).filename(), c.saved) << c.name;
    uid++;
  }
}

TEST(ServiceReading, MissingRawFileAndMissingMessage) {
  Env env;
  auto m = store(env, 5, "Subject: x\r\n\r\nbody\r\n");
  // Only the file goes; the row stays, so the lookup succeeds and the failure comes from the
  // download.
  std::filesystem::remove(m.Path);
  // A file gone is fetched again; this account has no server to fetch it from.
  auto body = env.svc->GetMessage("acme", "INBOX", 5);
  ASSERT_FALSE(body.ok());
  // Finding the text at position 0 makes this a prefix test; what follows the colon is left open.
  EXPECT_EQ(body.error().message().rfind("download the message again: ", 0), 0u) << body.error().message();
  auto none = env.svc->GetMessage("acme", "INBOX", 6);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(errc::kNoRows));
}

TEST(FileNames, SafeFileAndUniquePath) {
  struct {
    std::string in, out;
  } cases[] = {{"a\"*/:<>?\\|b", "a_________b"}, {".", "_"}, {"...", "___"}, {".hidden", ".hidden"},
               {std::string("n\0l", 3), "n_l"}, {"ok name.pdf", "ok name.pdf"}};
  // Nine forbidden characters between a and b give nine underscores, one each, and the NUL needs
  // the explicit length 3 to be part of the input.
  for (const auto& c : cases) EXPECT_EQ(safeFile(c.in), c.out) << c.in;

  kestro::testing::TempDir dir;
  EXPECT_EQ(*uniqueFilePath(dir.path() / "notes"), dir.path() / "notes");
  std::ofstream(dir.path() / "notes") << "x";
  EXPECT_EQ(*uniqueFilePath(dir.path() / "notes"), dir.path() / "notes (1)");
  std::ofstream(dir.path() / "r.tar.gz") << "x";
  // Only the last extension is split off, so the number lands between "r.tar" and ".gz".
  EXPECT_EQ(*uniqueFilePath(dir.path() / "r.tar.gz"), dir.path() / "r.tar (1).gz");
  // A check that fails for another reason than "missing" ends the search.
  EXPECT_FALSE(uniqueFilePath(dir.path() / "notes" / "inside").ok());
}

}  // namespace
}  // namespace kestro::service
