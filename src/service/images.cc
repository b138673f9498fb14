/*
 * Turns an image source, a data: URL or an http(s) one, into bytes and a file name, then saves it
 * in the download folder or shows it in a browser page. Both actions start with decodeImageURL,
 * and its name goes through safeFile before it becomes part of a path. Sender icons take another
 * way: the setting, then a cache in memory, then the network, ending as a data: URL or an empty
 * string for no icon. favMu_ guards that cache and is not held during a download.
 */
#include "service/images.h"

#include <filesystem>

#include "mail/mime/base64.h"
#include "model/base64.h"
#include "model/percent.h"
#include "platform/open_file.h"
#include "platform/text.h"
#include "platform/user_dirs.h"
#include "service/file_names.h"
#include "service/http_fetch.h"
#include "storage/kv.h"

namespace kestro::service {

namespace {

constexpr auto kImageTimeout = std::chrono::seconds(20);
// 50 MiB, or 52,428,800 bytes; the icon limit below is 256 KiB, or 262,144.
constexpr size_t kImageMaxBytes = 50u << 20;
constexpr auto kFaviconTimeout = std::chrono::seconds(6);
constexpr size_t kFaviconMaxBytes = 256u << 10;
constexpr size_t kFaviconMinBytes = 500;
constexpr const char* kFaviconBase = "https://www.google.com";
constexpr const char* kSenderIconsSetting = "sender_icons";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The viewer page's title: the name without the characters that could open markup.
std::string pageTitle(std::string_view name) {
  // Quotes may stay, since the title stands between tags and not inside an attribute.
  std::string t;
  for (char c : name)
    if (c != '<' && c != '>' && c != '&') t += c;
  return t;
}

}  // namespace

// Folder and files are open to the user alone, as the images come from private mail. A later image
// of the same name overwrites the earlier one.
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
                     "<body><img src=\"file://" +
                     model::percentEncode(path, "/") + "\"></body></html>\n";
  // The page lies beside the image under its full name, as in "cat.png.html", and is opened only
  // once both files are written.
  st = writeFile(path + ".html", page, 0600);
  if (!st) return st;
  return platform::OpenFile(path + ".html");
}

// The type is compared whole, after trimming and lower-casing: " Image/PNG" gives ".png".
std::string extForImageType(std::string_view mediaType) {
  const std::string t = lowerASCII(platform::trimSpace(mediaType));
  if (t == "image/jpeg" || t == "image/jpg") return ".jpg";
  if (t == "image/png") return ".png";
  if (t == "image/gif") return ".gif";
  if (t == "image/webp") return ".webp";
  if (t == "image/bmp") return ".bmp";
  if (t == "image/svg+xml") return ".svg";
  return ".img";
}

Result<DecodedImage> decodeImageURL(const std::string& source) {
  if (source.rfind("data:", 0) == 0) {
    const auto comma = source.find(',');
    if (comma == std::string::npos) return Error("bad data url");
    // The 5 skips "data:". From "data:image/png;base64,AAAA" this takes "image/png;base64", which
    // is then split at the semicolon into the type and the encoding. Without a semicolon the
    // payload is read as percent-encoded text.
    const std::string meta = source.substr(5, comma - 5);
    std::string type = meta;
    bool isBase64 = false;
    if (const auto semi = meta.find(';'); semi != std::string::npos) {
      type = meta.substr(0, semi);
      isBase64 = lowerASCII(meta.substr(semi + 1)).find("base64") != std::string::npos;
    }
    const std::string_view payload = std::string_view(source).substr(comma + 1);
    DecodedImage img;
    img.name = "image" + extForImageType(type);
    if (isBase64) {
      auto bytes = mail::mime::decodeBase64Strict(payload);
      // The strict decoder gets the payload as it stands first, and a refusal leads to one more
      // try without the blanks around it.
      if (!bytes) bytes = mail::mime::decodeBase64Strict(platform::trimSpace(payload));
      if (!bytes) return bytes.error();
      img.bytes = std::move(*bytes);
    } else {
      // Checked before decoding, so that a malformed escape gives an error quoting it. The quote
      // is up to three characters, fewer at the end of the payload.
      if (const size_t bad = model::badPercentEscape(payload); bad != std::string_view::npos)
        return Error("invalid URL escape \"" + std::string(payload.substr(bad, 3)) + "\"");
      img.bytes = model::percentDecode(payload, true);
    }
    return img;
  }
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    auto r = httpGet(source, kImageTimeout, kImageMaxBytes);
    if (!r) return r.error();
    // httpGet returns error pages as ordinary replies; without this test one would be saved as an
    // image.
    if (r->status != 200) return Error("http " + std::to_string(r->status));
    std::string rest = source;
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // A path ending in "/a/cat.png?w=2" gives "cat.png?w=2" and then "cat.png". One ending in
    // "/img/7" has no dot in its last part, so the name comes from the reply's type, such as
    // "image.png".
    std::string name = rest.substr(rest.rfind('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    if (name.empty() || name == "." || name == "/" || name.find('.') == std::string::npos)
      name = "image" + extForImageType(r->contentType);
    return DecodedImage{std::move(name), std::move(r->body)};
  }
  return Error("unsupported image source");
}

Result<std::string> Images::SaveImageURL(const std::string& source) {
  auto img = decodeImageURL(source);
  if (!img) return img.error();
  // The same folder as saved attachments: the desktop's download folder.
  const std::string dir = platform::downloadsDir();
  if (dir.empty()) return Error("cannot determine the home folder");
  auto st = ensureDir(dir, 0755);
  if (!st) return st.error();
  // With "cat.png" already there this gives "cat (1).png"; writing to the plain name would empty
  // the older file.
  auto path = uniqueFilePath(std::filesystem::path(dir) / safeFile(img->name));
  if (!path) return path.error();
  st = writeFile(path->string(), img->bytes, 0644);
  if (!st) return Error::wrap("save image", st.error());
  return path->string();
}

Status Images::OpenImageURLInBrowser(const std::string& source) {
  auto img = decodeImageURL(source);
  if (!img) return img.error();
  return openImageInBrowser(img->name, img->bytes);
}

bool Images::SenderIcons() {
  // Any value but "0" counts as on, an empty one included.
  return ctx_.kv.GetSetting(kSenderIconsSetting) != "0";
}

Status Images::SetSenderIcons(bool on) {
  auto st = ctx_.kv.SetSetting(kSenderIconsSetting, on ? "1" : "0");
  if (!st) return Error::wrap("save sender icons setting", st.error());
  std::lock_guard lock(favMu_);
  // Reached only once the setting is saved. It drops the empty answers as well, so every domain is
  // looked up afresh.
  favCache_.clear();
  return st;
}

std::string Images::DomainFavicon(const std::string& domain) {
  const std::string key = lowerASCII(platform::trimSpace(domain));
  // A name without a dot is no public domain, so it is neither asked for nor cached.
  if (key.empty() || key.find('.') == std::string::npos) return {};
  // Asking the public service tells it whom the user corresponds with.
  if (!SenderIcons()) return {};
  {
    std::lock_guard lock(favMu_);
    // The lock ends with this block, so a download of up to 6 seconds does not hold up other
    // lookups. Two callers may therefore fetch the same domain at once; the later answer stays.
    if (auto it = favCache_.find(key); it != favCache_.end()) return it->second;
  }
  std::string answer = ctx_.isOffline() ? std::string() : fetchFavicon(key);
  std::lock_guard lock(favMu_);
  // Empty answers are stored too, which spares a domain without an icon a request at each display.
  favCache_[key] = answer;
  return answer;
}

std::string Images::fetchFavicon(const std::string& domain) {
  std::string base = ctx_.kv.GetSetting("favicon_base_url");
  // A stored setting replaces the default service. Slashes at its end are dropped because the path
  // added below begins with one.
  if (base.empty()) base = kFaviconBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/s2/favicons?domain=" + model::percentEncode(domain) + "&sz=64";
  auto r = httpGet(url, kFaviconTimeout, kFaviconMaxBytes);
  // A failed request, another status and a body under 500 bytes all count as no icon.
  if (!r || r->status != 200 || r->body.size() < kFaviconMinBytes) return {};
  // The data: URL needs a type for the image, so PNG is assumed when the reply names none.
  const std::string type = r->contentType.empty() ? "image/png" : r->contentType;
  return "data:" + type + ";base64," + model::base64Encode(r->body);
}

}  // namespace kestro::service
