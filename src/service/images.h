// Images shown in messages (saved or opened in the viewer page) and the sender-domain icons of
// the message list, fetched once per domain from a favicon web service.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "model/result.h"
#include "service/context.h"

namespace kestro::service {

class Images {
 public:
  explicit Images(const Context& ctx) : ctx_(ctx) {}
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  // Saves an image source (data: or http(s)) into the Downloads folder; gives the path.
  Result<std::string> SaveImageURL(const std::string& source);
  Status OpenImageURLInBrowser(const std::string& source);
  // A data URL of the domain's icon, or an empty text; asked once per domain and run. With sender
  // icons turned off nothing is asked and the text is empty.
  std::string DomainFavicon(const std::string& domain);
  // The setting "sender_icons": on unless set to "0". Turning it off forgets the icons fetched.
  bool SenderIcons();
  Status SetSenderIcons(bool on);

 private:
  // The favicon service's answer as a data URL; empty for any failure or an answer under 500
  // bytes. The service's base address is the setting "favicon_base_url".
  std::string fetchFavicon(const std::string& domain);

  const Context& ctx_;
  std::mutex favMu_;
  std::map<std::string, std::string> favCache_;
};

// Writes the image into the temporary viewer folder with a small page around it and opens the
// page with the desktop's default application.
Status openImageInBrowser(const std::string& name, std::string_view bytes);

// The file extension for an image media type (".img" for anything unknown or with parameters).
std::string extForImageType(std::string_view mediaType);

struct DecodedImage {
  std::string name;
  std::string bytes;
};
// The bytes of an image source: a "data:" URL, or an http(s) address fetched with the limits of
// remote images. Anything else: "unsupported image source".
Result<DecodedImage> decodeImageURL(const std::string& source);

}  // namespace kestro::service
