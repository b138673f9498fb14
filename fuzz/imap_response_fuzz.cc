// links: kestro_mail_imap
// The IMAP response reader and parser on arbitrary server bytes, fed in pieces whose sizes come
// from the input itself, with the typed views the synchronisation uses on every FETCH result.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/imap/client.h"
#include "mail/imap/reader.h"
#include "mail/imap/response.h"

using namespace kestro::mail::imap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Limits lim;
  lim.maxText = 64 * 1024;
  lim.maxLiteral = 1 << 20;
  lim.maxDepth = 32;
  ResponseReader reader(lim);
  size_t pos = 0;
  while (pos < in.size()) {
    std::string_view chunk = in.substr(pos, step);
    pos += chunk.size();
    while (!chunk.empty()) {
      size_t used = reader.feed(chunk);
      chunk.remove_prefix(used);
      if (reader.error()) return 0;
      if (reader.ready()) {
        auto r = parseResponse(reader.take(), lim);
        if (!r) continue;
        if (const auto* f = std::get_if<FetchData>(&r->data)) {
          auto m = metaFromBuffer("a", "INBOX", *f);
          (void)m;
          (void)bodyStructureHasAttachment(f->bodyStructure ? &*f->bodyStructure : nullptr);
        } else if (const auto* l = std::get_if<ListData>(&r->data)) {
          (void)specialUse(l->attrs, l->name);
          (void)displayName(l->name, l->delim);
        }
      } else if (used == 0) {
        break;
      }
    }
  }
  return 0;
}
