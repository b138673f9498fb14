// File names made from names found in mail, folders and contacts.
#pragma once

#include <string>
#include <string_view>

namespace kestro::model {

// name with the characters no file-name component may hold on the desktops we serve
// (NUL " * / : < > ? \ |) replaced by "_"; every other byte kept.
std::string replaceReservedFileChars(std::string_view name);

}  // namespace kestro::model
