// Text made safe to place in HTML or XML content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace kestro::model {

// Escapes & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string escapeHTML(std::string_view s);
void appendEscapedHTML(std::string& out, std::string_view s);

}  // namespace kestro::model
