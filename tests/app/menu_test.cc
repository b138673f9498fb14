// The native menu's tree, labels and accelerators.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace kestro::app {
namespace {

// One row of the menu tree in flattened form, so that a nested menu can be compared by position. A
// submenu row has accel 0 and the action "submenu", which tells it apart from an item.
struct Flat {
  std::string key, label;
  char accel;
  std::string action;
};

// Walks two levels: a submenu's own row comes first, then its items in order. A separator is
// reduced to the fixed row "-", whatever other fields it holds, so those are not compared.
std::vector<Flat> flatten(const Menu& m) {
  std::vector<Flat> out;
  for (const auto& s : m.submenus) {
    out.push_back({s.key, s.label, 0, "submenu"});
    for (const auto& i : s.items)
      out.push_back(i.separator ? Flat{"-", "", 0, ""} : Flat{i.key, i.label, i.accel, i.action});
  }
  return out;
}

TEST(Menu, DefaultTree) {
  const std::vector<Flat> want = {
      {"file", "File", 0, "submenu"},
      {"compose", "New message", 'n', "menu:compose"},
      {"newfolder", "New folder\u2026", 0, "menu:newfolder"},
      {"-", "", 0, ""},
      {"quit", "Quit", 'q', "quit"},
      {"view", "View", 0, "submenu"},
      {"sync", "Sync now", 'r', "menu:sync"},
      {"-", "", 0, ""},
      {"contacts", "Contacts", 0, "menu:contacts"},
      {"offline", "Online/Offline", 0, "menu:offline"},
      {"settings", "Settings", 0, "submenu"},
      {"settingsItem", "Settings\u2026", ',', "menu:settings"},
      {"-", "", 0, ""},
      {"signature", "Signature\u2026", 0, "menu:signature"},
      {"rules", "Rules/filters\u2026", 0, "menu:rules"},
      {"-", "", 0, ""},
      {"datadir", "Files location\u2026", 0, "menu:datadir"},
      {"delete", "Delete account\u2026", 0, "menu:delete"},
      {"help", "Help", 0, "submenu"},
      {"about", "About Kestro", 0, "about"},
  };
  const auto got = flatten(buildMenu());
  // This has to stop the test on a mismatch, because the loop below indexes got by the size of
  // want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].label, want[i].label) << i;
    EXPECT_EQ(got[i].accel, want[i].accel) << i;
    EXPECT_EQ(got[i].action, want[i].action) << i;
  }
}

TEST(Menu, AboutBodyDefaultAndOverride) {
  const std::string body = buildMenu().aboutBody;
  const auto nl = body.find('\n');
  // Without a newline, substr(0, npos) would return the whole body and the next check would report
  // a misleading difference.
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(body.substr(0, nl), "Kestro \u2014 desktop email client");
  EXPECT_TRUE(body.ends_with(" \u00b7 IMAP/SMTP \u00b7 local mail store")) << body;
  // An override replaces the whole body; no second line is appended to it.
  EXPECT_EQ(buildMenu({{"aboutBody", "Despre"}}).aboutBody, "Despre");
}

TEST(Menu, LabelRules) {
  struct Case {
    MenuLabels labels;
    std::string key, want;
  };
  const Case cases[] = {
      {{{"file", "Fișier"}}, "file", "Fișier"},
      {{{"file", "Fișier"}}, "view", "View"},  // only the given key changes
      {{{"file", "Fișier"}}, "compose", "New message"},
      {{{"compose", ""}}, "compose", "New message"},  // empty text keeps the default
      {{{"settingsItem", "Setări\u2026"}}, "settingsItem", "Setări\u2026"},
      {{{"unknown", "x"}}, "quit", "Quit"},
  };
  for (const auto& c : cases) {
    // Guards against a case that passes without checking anything: if no row had the key, the
    // label comparison would not run at all.
    bool found = false;
    for (const auto& f : flatten(buildMenu(c.labels)))
      if (f.key == c.key) {
        EXPECT_EQ(f.label, c.want) << c.key;
        found = true;
      }
    EXPECT_TRUE(found) << c.key;
  }
}

TEST(Menu, UpdateMenuInstallsOnlyOnceTheShellIsSet) {
  kestro::testing::TempDir dir;
  App app(testing::optionsAt(dir.str()));
  // With no shell set yet, the call still succeeds but its labels leave no trace: the first menu
  // recorded below reads "File".
  ASSERT_TRUE(invoke(app, "UpdateMenu", Json::array({Json{{"file", "Fișier"}}})).ok());
  testing::RecordingShell shell;
  app.startup(&shell);
  ASSERT_TRUE(invoke(app, "UpdateMenu", Json::array({Json{{"file", "Fișier"}, {"quit", ""}}})).ok());
  app.waitIdle();
  // Three things happened (a call, the startup, a call) but two menus arrived, so the call made
  // before startup installed nothing.
  ASSERT_EQ(shell.menus.size(), 2u);
  EXPECT_EQ(shell.menus[0].submenus[0].label, "File");
  EXPECT_EQ(shell.menus[1].submenus[0].label, "Fișier");
  // The separator takes up an index too: compose is 0, newfolder 1, the separator 2 and quit 3.
  // Its empty text keeps the default label.
  EXPECT_EQ(shell.menus[1].submenus[0].items[3].label, "Quit");
  EXPECT_EQ(shell.menus[1].submenus[1].label, "View");
  // A label that is not text is refused rather than half-applied.
  EXPECT_FALSE(invoke(app, "UpdateMenu", Json::array({Json{{"file", 3}}})).ok());
  // The refused call installed no menu, so the count stays at two.
  EXPECT_EQ(shell.menus.size(), 2u);
  app.shutdown();
}

}  // namespace
}  // namespace kestro::app
