// links: kestro_mail_mime
// Any bytes through message parsing (MIME, charsets, cid inlining, sanitising) and, as HTML,
// straight through the email policy: a result or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime/compose.h"
#include "mail/mime/parse.h"
#include "mail/mime/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = kestro::mail::mime::ParseRaw(in);
  if (parsed.ok() && parsed->HasAttach) (void)kestro::mail::mime::AttachmentBytes(in, 0);
  (void)kestro::mail::mime::emailPolicy().Sanitize(in);
  (void)kestro::mail::mime::extractDataImages(in);
  return 0;
}
