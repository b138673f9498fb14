/*
 * Assembles the menu tree as plain values: keys, accelerators and actions are fixed here, and only
 * the shown texts come from the caller's map. A new translation therefore cannot change what an
 * item does.
 */
#include "app/menu.h"

namespace kestro::app {

namespace {

// An empty translation counts as a missing one, so an item does not end up without text.
std::string label(const MenuLabels& labels, const std::string& key, const char* fallback) {
  auto it = labels.find(key);
  return it != labels.end() && !it->second.empty() ? it->second : fallback;
}

}  // namespace

Menu buildMenu(const MenuLabels& labels) {
  // Items and submenu titles share one label map, so an item needs a key of its own: the settings
  // item uses "settingsItem" because "settings" is the title of its submenu.
  auto item = [&](const char* key, const char* fallback, char accel, const char* action) {
    return MenuItem{false, key, label(labels, key, fallback), accel, action};
  };
  // One value serves for all the separators, as each list takes its own copy.
  const MenuItem sep{true, {}, {}, 0, {}};
  Menu m;
  m.submenus.push_back(
      {"file",
       label(labels, "file", "File"),
       {item("compose", "New message", 'n', "menu:compose"), item("newfolder", "New folder\u2026", 0, "menu:newfolder"),
        sep, item("quit", "Quit", 'q', "quit")}});
  m.submenus.push_back(
      {"view",
       label(labels, "view", "View"),
       {item("sync", "Sync now", 'r', "menu:sync"), sep, item("contacts", "Contacts", 0, "menu:contacts"),
        item("offline", "Online/Offline", 0, "menu:offline")}});
  m.submenus.push_back({"settings",
                        label(labels, "settings", "Settings"),
                        {item("settingsItem", "Settings\u2026", ',', "menu:settings"), sep,
                         item("signature", "Signature\u2026", 0, "menu:signature"),
                         item("rules", "Rules/filters\u2026", 0, "menu:rules"), sep,
                         item("datadir", "Files location\u2026", 0, "menu:datadir"),
                         item("delete", "Delete account\u2026", 0, "menu:delete")}});
  m.submenus.push_back({"help", label(labels, "help", "Help"), {item("about", "About Kestro", 0, "about")}});
  m.aboutBody = label(labels, "aboutBody",
                      "Kestro \u2014 desktop email client\n"
                      "C++ \u00b7 GTK and WebKitGTK \u00b7 IMAP/SMTP \u00b7 local mail store");
  return m;
}

}  // namespace kestro::app
