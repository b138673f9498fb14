// Image sources and favicons, against a small local HTTP server (no mail servers needed).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/contacts.h"
#include "service/http_fetch.h"
#include "service/images.h"
#include "service_env.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {
namespace {

using testenv::Env;

// Answers each request on 127.0.0.1 with the reply the handler gives for its target.
class LocalHTTP {
 public:
  // The handlers fill this by position: status, content type, body, redirect target. An empty
  // content type or location leaves that header out of the reply.
  struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string location;
  };
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back for base(). The socket listens before the thread starts, so a request sent right after
  // construction waits in the backlog instead of being refused.
  explicit LocalHTTP(std::function<Answer(const std::string& target)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ alone would not end the thread, which usually sits blocked in accept; shutting the
  // socket down makes that accept fail, so run() returns and the join can finish before the
  // members go away.
  ~LocalHTTP() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  // Locked because the server thread writes last_ while the test reads it.
  std::string lastTarget() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Serves one connection at a time and one request on each, so the handler never runs twice at
  // once. A failed accept ends the loop.
  void run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so it reads on until the blank line that ends the headers.
      // A body is not waited for, as a GET has none.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The target lies between the first two spaces: in "GET /a?b HTTP/1.1" they are at 3 and 8,
      // so four characters from 4 give "/a?b".
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        last_ = target;
      }
      // Counted before the reply is written, so a client that has its answer is already included
      // in requests().
      requests_++;
      const Answer a = handler_(target);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        " X\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
      if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
      if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
      out += "\r\n" + a.body;
      size_t off = 0;
      // write may take only part of the reply; off marks how much has gone out.
      while (off < out.size()) {
        const ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  std::function<Answer(const std::string&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic, as the test's thread and the server's thread both use stop_ and requests_ without the
  // lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

TEST(ServiceImages, Extensions) {
  // The type is compared whole, after trimming and ignoring case. Parameters are not cut off, so
  // "image/png; charset=binary" is unknown and falls back to ".img".
  const std::pair<const char*, const char*> cases[] = {
      {"image/jpeg", ".jpg"},
      {"IMAGE/JPEG", ".jpg"},
      {" image/jpg ", ".jpg"},
      {"image/png", ".png"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"image/bmp", ".bmp"},
      {"image/svg+xml", ".svg"},
      {"image/tiff", ".img"},
      {"image/png; charset=binary", ".img"},
      {"", ".img"},
  };
  for (const auto& [type, ext] : cases) EXPECT_EQ(extForImageType(type), ext) << type;
}

TEST(ServiceImages, InternalAddresses) {
  // Includes both ends of the private 172.16 to 172.31 block and IPv4 addresses wrapped in IPv6,
  // which are judged by the inner address. Text that is no address counts as internal, so a
  // parsing failure leans towards refusing.
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "100.64.0.1", "0.0.0.0", "::1", "::", "fd00::1", "fe80::1",
                         "::ffff:127.0.0.1", "::ffff:10.0.0.1", "", "not-an-ip"})
    EXPECT_TRUE(isInternalAddress(ip)) << ip;
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "100.128.0.1", "1.1.1.1",
                         "2001:db8::1", "2a00:1450::200e", "::ffff:8.8.8.8"})
    EXPECT_FALSE(isInternalAddress(ip)) << ip;
}

TEST(ServiceImages, DataSources) {
  // "aGVsbG8=" is "hello" in base64; the name comes from the media type, since a data URL has no
  // file name.
  auto img = decodeImageURL("data:image/png;base64,aGVsbG8=");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->name, "image.png");
  EXPECT_EQ(img->bytes, "hello");
  // The base64 marker is matched in any case, and white space around the payload is ignored.
  img = decodeImageURL("data:image/gif;BASE64, aGVsbG8= \n");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->bytes, "hello");
  // Without the marker the payload is percent-decoded, and "+" also becomes a space, so "a%20b+c"
  // yields "a b c".
  img = decodeImageURL("data:text/plain,a%20b+c");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->bytes, "a b c");
  EXPECT_EQ(img->name, "image.img");
  EXPECT_FALSE(decodeImageURL("data:text/plain,bad%zzescape").ok());
  EXPECT_FALSE(decodeImageURL("data:image/png;base64,!!!").ok());
  // There is no comma to separate the header from the data.
  EXPECT_EQ(decodeImageURL("data:image/png;base64").error().message(), "bad data url");
  for (const char* s : {"ftp://example.org/a.png", "file:///etc/passwd", "javascript:alert(1)", "HTTP://x.org/a", ""})
    EXPECT_EQ(decodeImageURL(s).error().message(), "unsupported image source") << s;
}

TEST(ServiceImages, HttpSourcesAndSaving) {
  // Targets are matched by prefix, so "/noext#x" and "/missing.png" reach their own answers; the
  // rest get a JPEG.
  LocalHTTP server([](const std::string& target) -> LocalHTTP::Answer {
    if (target.rfind("/missing", 0) == 0) return {404, "text/plain", "no", ""};
    if (target.rfind("/to-ftp", 0) == 0) return {302, "", "", "ftp://127.0.0.1/x.png"};
    if (target.rfind("/noext", 0) == 0) return {200, "application/x-unknown", "BYTES", ""};
    return {200, "image/jpeg", "JPEGBYTES", ""};
  });
  // The name is the last part of the path, without the query.
  auto img = decodeImageURL(server.base() + "/pics/photo.jpg?size=2");
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->name, "photo.jpg");
  EXPECT_EQ(img->bytes, "JPEGBYTES");
  EXPECT_EQ(decodeImageURL(server.base() + "/pics/face/").value().name, "image.jpg");  // no dot: by type
  EXPECT_EQ(decodeImageURL(server.base() + "/noext#x").value().name, "image.img");
  EXPECT_EQ(decodeImageURL(server.base() + "/missing.png").error().message(), "http 404");
  EXPECT_FALSE(decodeImageURL(server.base() + "/to-ftp").ok());

  Env env;
  auto path = env.svc->SaveImageURL(server.base() + "/pics/photo.jpg?size=2");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "photo.jpg");
  EXPECT_EQ(std::filesystem::path(*path).parent_path().filename(), "Downloads");
  // The name is taken by the first save, so the number goes before the extension and the earlier
  // file is kept.
  auto again = env.svc->SaveImageURL(server.base() + "/pics/photo.jpg");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::filesystem::path(*again).filename(), "photo (1).jpg");
  std::ifstream in(*again, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "JPEGBYTES");

  // A desktop whose download folder is elsewhere gets the images there, like attachments.
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  // The folder has to exist first, because ofstream creates files but not directories.
  std::filesystem::create_directories(config);
  // The unnamed stream closes at the end of this statement, so the line is on disk before the next
  // save looks for it.
  std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  auto moved = env.svc->SaveImageURL(server.base() + "/pics/photo.jpg");
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(std::filesystem::path(*moved).parent_path(),
            std::filesystem::path(std::getenv("HOME")) / "Téléchargements");
  // No " (1)" here, as the new folder holds no photo.jpg yet.
  EXPECT_EQ(std::filesystem::path(*moved).filename(), "photo.jpg");
}

TEST(ServiceImages, FaviconsFromTheConfiguredService) {
  LocalHTTP server([](const std::string& target) -> LocalHTTP::Answer {
    // The sizes sit on either side of the limit: 499 bytes are too few for an icon, 500 are
    // enough. The 404 answer is well above it, so its status must be what rules it out.
    if (target.find("domain=small.example") != std::string::npos) return {200, "image/png", std::string(499, 'x'), ""};
    if (target.find("domain=exact.example") != std::string::npos) return {200, "", std::string(500, 'y'), ""};
    if (target.find("domain=gone.example") != std::string::npos) return {404, "image/png", std::string(900, 'z'), ""};
    return {200, "image/x-icon", std::string(600, 'i'), ""};
  });
  Env env;
  ASSERT_TRUE(env.svc->context().kv.SetSetting("favicon_base_url", server.base()).ok());

  // This name gets no icon and costs no request, as the next line confirms.
  EXPECT_EQ(env.svc->DomainFavicon("localhost"), "");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(env.svc->DomainFavicon("small.example"), "");
  EXPECT_EQ(server.lastTarget(), "/s2/favicons?domain=small.example&sz=64");
  const std::string icon = env.svc->DomainFavicon("exact.example");
  // The server sent no content type for this one, so the icon is labelled as PNG.
  ASSERT_EQ(icon.rfind("data:image/png;base64,", 0), 0u) << icon.substr(0, 40);
  EXPECT_EQ(env.svc->DomainFavicon("gone.example"), "");
  EXPECT_EQ(env.svc->DomainFavicon(" Mail.Example.ORG ").rfind("data:image/x-icon;base64,", 0), 0u);

  // Each domain is asked once, answers with no icon included.
  const int asked = server.requests();
  // The same domain in another case finds the stored icon, so case plays no part in the lookup.
  EXPECT_EQ(env.svc->DomainFavicon("EXACT.example"), icon);
  EXPECT_EQ(env.svc->DomainFavicon("small.example"), "");
  EXPECT_EQ(server.requests(), asked);

  // Offline: no icon, and none for the rest of the run.
  env.svc->SetOffline(true);
  EXPECT_EQ(env.svc->DomainFavicon("later.example"), "");
  env.svc->SetOffline(false);
  EXPECT_EQ(env.svc->DomainFavicon("later.example"), "");
  // The count has not moved, although the second call was made online: the empty answer given
  // while offline was remembered.
  EXPECT_EQ(server.requests(), asked);

  // A service that answers garbage (not HTTP) gives no icon.
  ASSERT_TRUE(env.svc->context().kv.SetSetting("favicon_base_url", "http://127.0.0.1:1").ok());
  // It takes a domain not asked before, since a known one would be answered from memory without
  // trying the new address.
  EXPECT_EQ(env.svc->DomainFavicon("refused.example"), "");
}

TEST(ServiceImages, SenderIconsOffAsksNothing) {
  LocalHTTP server([](const std::string&) -> LocalHTTP::Answer {
    return {200, "image/png", std::string(600, 'i'), ""};
  });
  Env env;
  ASSERT_TRUE(env.svc->context().kv.SetSetting("favicon_base_url", server.base()).ok());
  EXPECT_TRUE(env.svc->GetSenderIcons());  // on until the user turns it off
  // Puts one icon in memory, so that the part below can show it being forgotten.
  ASSERT_FALSE(env.svc->DomainFavicon("known.example").empty());
  ASSERT_EQ(server.requests(), 1);

  // Off: no request at all, not even for a domain asked before (the icon is forgotten), and it
  // stays off for the next run of the program.
  ASSERT_TRUE(env.svc->SetSenderIcons(false).ok());
  EXPECT_FALSE(env.svc->GetSenderIcons());
  EXPECT_EQ(env.svc->DomainFavicon("known.example"), "");
  EXPECT_EQ(env.svc->DomainFavicon("new.example"), "");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(env.svc->context().kv.GetSetting("sender_icons"), "0");

  // On again: asked anew.
  ASSERT_TRUE(env.svc->SetSenderIcons(true).ok());
  // This domain was also asked for while icons were off; had that empty answer been remembered, no
  // icon would come now.
  EXPECT_FALSE(env.svc->DomainFavicon("new.example").empty());
  EXPECT_EQ(server.requests(), 2);
}

TEST(ServiceContacts, CacheAddAndRefresh) {
  Env env;
  int changed = 0;
  // Counts the announcements, so the test can tell a real change from a refresh that found the
  // same contacts.
  env.svc->OnContactsChanged = [&] { changed++; };
  const auto dir = std::filesystem::path(std::getenv("HOME")) / "Contacts";
  std::filesystem::create_directories(dir);
  // Written straight into the folder, past the Service, so its cache is still empty when the first
  // listing comes.
  ASSERT_TRUE(platform::addContactIn(dir.string(), "Zoe Zed", "zoe@example.org").ok());
  ASSERT_TRUE(platform::addContactIn(dir.string(), "Ana Pop", "ana@example.org").ok());

  auto list = env.svc->ListContacts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Ana comes first although Zoe was added before her: the list is sorted, not in order of
  // creation.
  EXPECT_EQ((*list)[0].Email, "ana@example.org");
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(env.svc->context().kv.GetContacts(), *list);
  ASSERT_EQ(env.svc->RefreshContacts()->size(), 2u);
  EXPECT_EQ(changed, 1);  // the same list again is no change

  // An address already known, whatever its case and surrounding spaces, and a text that is no
  // address both succeed without effect, so the count stays at 1.
  EXPECT_TRUE(env.svc->AddContact("Ana Again", "  ANA@example.org ").ok());
  EXPECT_TRUE(env.svc->AddContact("No At", "not-an-address").ok());
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(env.svc->AddContact("", " bob@example.org ").ok());
  EXPECT_EQ(changed, 2);
  list = env.svc->ListContacts();
  ASSERT_EQ(list->size(), 3u);
  // An empty name is replaced by the trimmed address. The new contact goes to the end of the
  // cached list until a refresh sorts it.
  EXPECT_EQ(list->back(), (model::Contact{"bob@example.org", "bob@example.org"}));

  list = env.svc->RefreshContacts();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Email, "bob@example.org");  // in sorted place after a refresh

  // Contacts added without a name each keep their own file, named by the address, so all of
  // them are still there after a refresh.
  ASSERT_TRUE(env.svc->AddContact("", "carol@example.org").ok());
  ASSERT_TRUE(env.svc->AddContact("", "dan@example.org").ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "bob@example.org.contact"));
  EXPECT_TRUE(std::filesystem::exists(dir / "dan@example.org.contact"));
  list = env.svc->RefreshContacts();
  // Ana, Bob, Carol, Dan and Zoe, in that order, which puts Carol at 2 and Dan at 3.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[2], (model::Contact{"carol@example.org", "carol@example.org"}));
  EXPECT_EQ((*list)[3], (model::Contact{"dan@example.org", "dan@example.org"}));

  // The panel edits and deletes; the cache follows at once.
  ASSERT_TRUE(env.svc->UpdateContact("dan@example.org", "Dan Dinu", "dan@example.org").ok());
  list = env.svc->ListContacts();
  // Searched for rather than indexed, so the check does not depend on where the renamed contact
  // now stands.
  EXPECT_NE(std::find(list->begin(), list->end(), model::Contact{"Dan Dinu", "dan@example.org"}), list->end());
  ASSERT_TRUE(env.svc->DeleteContact("carol@example.org").ok());
  EXPECT_EQ(env.svc->ListContacts()->size(), 4u);
  // A second deletion of the same address is an error, unlike a repeated add.
  EXPECT_EQ(env.svc->DeleteContact("carol@example.org").error().message(), "contactul nu există");

  // A folder emptied outside the program empties the cache at the next refresh.
  std::filesystem::remove_all(dir);
  // The edits above may have raised the count, so only the difference from here matters.
  const int before = changed;
  EXPECT_TRUE(env.svc->RefreshContacts()->empty());
  EXPECT_TRUE(env.svc->context().kv.GetContacts().empty());
  EXPECT_EQ(changed, before + 1);
  // Listing an empty address book refreshes it each time, without announcing a change (the
  // interface reloads on every announcement and would list again, for ever).
  EXPECT_TRUE(env.svc->ListContacts()->empty());
  EXPECT_TRUE(env.svc->ListContacts()->empty());
  EXPECT_EQ(changed, before + 1);
}

// Recipient suggestions: who the user wrote to and heard from, most frequent then most recent
// first, named as the address book names them, then the rest of the address book; the user's
// own addresses are not suggested.
TEST(ServiceContacts, SuggestionsFromStoredMessages) {
  Env env;
  auto& ctx = env.svc->context();
  model::Account own;
  own.ID = "me-kestro-test";
  own.Email = "me@kestro.test";
  ASSERT_TRUE(ctx.kv.SaveAccount(own).ok());
  const auto dir = std::filesystem::path(std::getenv("HOME")) / "Contacts";
  // In capitals on purpose: the messages below write this address in lower case, and both must
  // merge into one suggestion that keeps the book's spelling.
  ASSERT_TRUE(platform::addContactIn(dir.string(), "Robert B.", "BOB@kestro.test").ok());
  ASSERT_TRUE(platform::addContactIn(dir.string(), "Zed Book", "zed@example.org").ok());
  uint32_t uid = 0;
  // Stores one message row with the next UID, starting at 1, so that rows do not replace each
  // other. A failed ASSERT inside leaves only this lambda, and the test goes on.
  auto add = [&](const char* folder, const char* from, const char* name, const char* to, int64_t sec) {
    model::MessageMeta m;
    m.AccountID = own.ID;
    m.Folder = folder;
    m.UID = ++uid;
    m.From = from;
    m.FromName = name;
    m.To = to;
    m.Date = model::Instant::fromUnix(sec);
    ASSERT_TRUE(ctx.mi.Upsert(m).ok());
  };
  add("INBOX", "bob@kestro.test", "Bob Builder", "me@kestro.test", 1000);
  add("INBOX", "bob@kestro.test", "Bob Builder", "me@kestro.test, carol@example.org", 2000);
  // The blank entry between the commas must not become a suggestion. Carol's second mention is
  // here, at 3000, which puts her ahead of Bob, last seen at 2000.
  add("Sent", "me@kestro.test", "Me", "dora@example.org, , carol@example.org", 3000);
  add("Sent", "me@kestro.test", "Me", "erin@example.org", 4000);
  // The newest row of all, but with no addresses it adds nothing to the list.
  add("INBOX", "", "", "", 5000);

  auto list = env.svc->SuggestAddresses();
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> emails;
  for (const auto& c : *list) emails.push_back(c.Email);
  // bob 2, carol 2 (newer), then erin (4000), dora (3000), then the book's others.
  EXPECT_EQ(emails, (std::vector<std::string>{"carol@example.org", "BOB@kestro.test", "erin@example.org",
                                              "dora@example.org", "zed@example.org"}));
  // The address book's name wins over the "Bob Builder" of the messages.
  EXPECT_EQ((*list)[1].Name, "Robert B.");
  // Carol appears only as a bare recipient and is not in the book, so there is no name to show.
  EXPECT_EQ((*list)[0].Name, "");
}

}  // namespace
}  // namespace kestro::service
