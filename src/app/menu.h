// The native application menu as data: built from the interface's translated labels, drawn by
// the desktop front. Every item except Quit and About only sends an event to the interface.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestro::app {

using MenuLabels = std::map<std::string, std::string>;

struct MenuItem {
  bool separator = false;
  std::string key;     // label key ("compose"); empty for a separator
  std::string label;   // the label shown
  char accel = 0;      // key pressed with Ctrl ('n', 'q', 'r', ','); 0 for none
  std::string action;  // an event name ("menu:compose"), "quit" or "about"
};

struct Submenu {
  std::string key, label;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
  std::string aboutBody;  // the About box's text
};

// The menu tree; a label is the map's text for its key when present and not empty, else the
// English default.
Menu buildMenu(const MenuLabels& labels = {});

}  // namespace kestro::app
