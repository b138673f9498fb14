// The allow-list HTML sanitiser used for every message shown to the user.
#pragma once

#include <string>
#include <string_view>

namespace kestro::mail::mime {

// The email policy: what survives of a message's HTML. Built once, then only read; one
// instance serves any number of threads.
//
// - script, style, title, iframe, frame, frameset, noframes, noscript, noembed, nostyle and
//   object go with everything inside them; comments go;
// - other elements that are not on the allow-list (and every element outside the HTML
//   namespace: SVG, MathML) lose their tags and keep their content;
// - allowed elements keep only allowed attributes whose values pass their rule; URLs follow
//   sanitizeURL; a, area, big, bdo, font, img, map, meter and progress left without any
//   attribute lose their tags; a and area with an href get rel="nofollow";
// - the result is written back as HTML: every text and attribute value escaped, so the
//   output re-parses to the same allowed tree.
class EmailPolicy {
 public:
  std::string Sanitize(std::string_view html) const;
};

// `emailPolicy`: the shared policy.
const EmailPolicy& emailPolicy();

}  // namespace kestro::mail::mime
