// One-time library set-up for the MIME code.
#pragma once

namespace kestro::mail::mime {

// Initialises GMime exactly once per process; safe to call from any thread, any number of
// times. ParseRaw, AttachmentBytes and BuildMIME call it themselves; call it early (before
// starting threads) when convenient.
void ensureGMime();

}  // namespace kestro::mail::mime
