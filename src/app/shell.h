// What a front (desktop window, browser server, command line) gives the App: the shell context
// handle through which events, menus, dialogs and logging reach the user.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/menu.h"
#include "model/result.h"

namespace kestro::app {

using Json = nlohmann::ordered_json;

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to the interface, with no payload when payload is null. Any thread.
  virtual void sendEvent(const std::string& name, const Json* payload) = 0;
  // Installs menu as the application menu and refreshes it; fronts without one ignore it.
  virtual void setMenu(const Menu& menu) { (void)menu; }
  virtual void centreWindow() {}
  virtual void logError(const std::string& text) { (void)text; }
  virtual void logInfo(const std::string& text) { (void)text; }
  // The native folder chooser: the chosen folder, empty when cancelled, or the dialog's error.
  virtual Result<std::string> chooseFolder(const std::string& title) = 0;
  virtual void quit() {}
};

}  // namespace kestro::app
