// The user's folders as the XDG conventions place them.
#pragma once

#include <string>

namespace kestro::platform {

// $HOME, else the password database's entry for the current user; empty when neither is known.
std::string homeDir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty without a home folder.
std::string configDir();

// The XDG download folder from user-dirs.dirs in configDir(), else ~/Downloads; empty without a
// home folder.
std::string downloadsDir();

// $TMPDIR, else /tmp.
std::string tempDir();

// The value of XDG_<name>_DIR in a user-dirs.dirs text ("$HOME/..." or an absolute path, in
// double quotes, with backslash escapes); empty when absent, malformed, or the home folder itself.
std::string parseUserDirs(const std::string& text, const std::string& name, const std::string& home);

}  // namespace kestro::platform
