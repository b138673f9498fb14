#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "mail/mime/parse.h"
#include "model/base64.h"
#include "platform/open_file.h"
#include "platform/user_dirs.h"
#include "service/file_names.h"
#include "service/service.h"
#include "storage/eml_store.h"
#include "storage/msg_index.h"

namespace kestro::service {

struct AttachmentFile {
  std::string Filename, ContentType, Content;
};

// Writes data to path (created or emptied) with the given mode.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return {};
}

Status ensureDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory");
  }
  return Error("mkdir " + dir + ": " + std::strerror(errno));
}

namespace {

// The viewer page's title: the name without the characters that could open markup.
std::string pageTitle(std::string_view name) {
  std::string t;
  for (char c : name)
    if (c != '<' && c != '>' && c != '&') t += c;
  return t;
}

// file:// URL of an absolute path, every byte outside the unreserved set percent-encoded so that
// "#", "?", "%" and blanks in the path keep their meaning as file-name characters.
std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Status openImageInBrowser(const std::string& name, std::string_view bytes) {
  const std::string dir = platform::tempDir() + "/Kestro-images";
  auto st = ensureDir(dir, 0700);
  if (!st) return st;
  const std::string path = dir + "/" + safeFile(name);
  st = writeFile(path, bytes, 0600);
  if (!st) return Error::wrap("write image", st.error());
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + pageTitle(name) +
                     "</title><style>html,body{margin:0;height:100%;background:#1b1b1b;display:flex;align-items:center;"
                     "justify-content:center}img{max-width:100%;max-height:100vh;object-fit:contain}</style></head>"
                     "<body><img src=\"" +
                     fileURL(path) + "\"></body></html>\n";
  st = writeFile(path + ".html", page, 0600);
  if (!st) return st;
  return platform::OpenFile(path + ".html");
}

Result<std::string> Service::readRaw(const std::string& account, const std::string& folder, uint32_t uid,
                                     model::MessageMeta* meta) {
  auto m = mi_->Get(account, folder, uid);
  if (!m) return m.error();
  auto raw = storage::EMLStore::Read(m->Path);
  if (!raw) return Error::wrap("read message", raw.error());
  if (meta) *meta = std::move(*m);
  return raw;
}

Result<model::MessageBody> Service::GetMessage(const std::string& account, const std::string& folder, uint32_t uid) {
  model::MessageMeta meta;
  auto raw = readRaw(account, folder, uid, &meta);
  if (!raw) return raw.error();
  auto p = mail::mime::ParseRaw(*raw);
  if (!p) return p.error();
  model::MessageBody b;
  b.Meta = std::move(meta);
  b.HTML = std::move(p->HTML);
  b.Text = std::move(p->Text);
  b.Attachments = std::move(p->Attachments);
  b.HasRemoteContent = p->HasRemoteContent;
  b.Cc = std::move(p->Cc);
  return b;
}

Result<std::string> Service::MessageSource(const std::string& account, const std::string& folder, uint32_t uid) {
  return readRaw(account, folder, uid);
}

Result<AttachmentFile> Service::attachment(const std::string& account, const std::string& folder, uint32_t uid,
                                           int64_t index) {
  auto raw = readRaw(account, folder, uid);
  if (!raw) return raw.error();
  auto a = mail::mime::AttachmentBytes(*raw, index);
  if (!a) return a.error();
  return AttachmentFile{std::move(a->Filename), std::move(a->ContentType), std::move(a->Content)};
}

Result<std::string> Service::AttachmentDataURI(const std::string& account, const std::string& folder, uint32_t uid,
                                               int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  const std::string type = a->ContentType.empty() ? "application/octet-stream" : a->ContentType;
  return "data:" + type + ";base64," + model::base64Encode(a->Content);
}

Status Service::OpenAttachment(const std::string& account, const std::string& folder, uint32_t uid, int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  const std::string dir = platform::tempDir() + "/Kestro-attachments";
  auto st = ensureDir(dir, 0700);
  if (!st) return st;
  const std::string path = dir + "/" + std::to_string(uid) + "-" + std::to_string(index) + "-" + safeFile(a->Filename);
  st = writeFile(path, a->Content, 0600);
  if (!st) return Error::wrap("write attachment", st.error());
  return platform::OpenFile(path);
}

Result<std::string> Service::SaveAttachment(const std::string& account, const std::string& folder, uint32_t uid,
                                            int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  const std::string dir = platform::downloadsDir();
  if (dir.empty()) return Error("cannot determine the home folder");
  auto st = ensureDir(dir, 0755);
  if (!st) return st.error();
  auto path = uniqueFilePath(std::filesystem::path(dir) / safeFile(a->Filename));
  if (!path) return path.error();
  st = writeFile(path->string(), a->Content, 0644);
  if (!st) return Error::wrap("save attachment", st.error());
  return path->string();
}

Status Service::OpenAttachmentInBrowser(const std::string& account, const std::string& folder, uint32_t uid,
                                        int64_t index) {
  auto a = attachment(account, folder, uid, index);
  if (!a) return a.error();
  return openImageInBrowser(safeFile(a->Filename), a->Content);
}

}  // namespace kestro::service
