/*
 * Overwrites reserved bytes in a copy, so the length stays and different names can become equal:
 * "a/b" and "a:b" both give "a_b".
 */
#include "model/file_name.h"

namespace kestro::model {

std::string replaceReservedFileChars(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '\0':  // would cut the path short
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace kestro::model
