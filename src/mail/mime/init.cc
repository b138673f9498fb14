#include "mail/mime/init.h"

#include <mutex>

#include <gmime/gmime.h>

namespace kestro::mail::mime {

void ensureGMime() {
  static std::once_flag once;
  // GMime stays initialised for the life of the process; its state is read-only afterwards.
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace kestro::mail::mime
