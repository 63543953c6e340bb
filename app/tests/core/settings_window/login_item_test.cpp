// The login item as an XDG autostart entry, on a temporary config folder: the
// entry's lines and mode, the Exec quoting, switching on and off twice, the
// entries the session would skip, a blocked folder, and the refusal of a
// test run that points at the real home folder.
#include "core/settings_window/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::listNames;

struct Rig {
  // The members below are initialised from one another in this order, so dir has to come first.
  // The config folder does not exist yet; the item has to create it.
  qm::testing::TempDir dir;
  fs::path config = dir / "config";
  fs::path autostart = config / "autostart";
  fs::path program = dir / "opt/quillmere/bin/quillmere";
  // The last two values are the test-run flag and the real home folder. With false and nullopt the
  // refusal checked further down does not apply.
  AutostartLoginItem item{{autostart, program, false, std::nullopt}};
  fs::path file() const { return autostart / "org.quillmere.Quillmere.desktop"; }
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // test reads the file.
  std::ofstream(path) << text;
}

TEST(LoginItem, AnEntryIsWrittenWholeWithPrivateFoldersAndStartsTheAppAsALoginItem) {
  Rig rig;
  EXPECT_FALSE(rig.item.enabled());
  // set returns nullopt on success and the error text otherwise.
  ASSERT_EQ(rig.item.set(true), std::nullopt);
  EXPECT_EQ(qm::testing::read_file(rig.file()),
            "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" + rig.program.string() +
                " --login-item\nTerminal=false\n");
  // The entry itself is readable by others; privacy comes from the two folders, which are created
  // as 0700.
  EXPECT_EQ(fileMode(rig.file()), 0644u);
  EXPECT_EQ(fileMode(rig.config), 0700u);
  EXPECT_EQ(fileMode(rig.autostart), 0700u);
  EXPECT_EQ(listNames(rig.autostart), std::vector<std::string>{"org.quillmere.Quillmere.desktop"})
      << "no temporary file is left beside it";
  EXPECT_TRUE(rig.item.enabled());
}

TEST(LoginItem, TheExecLineQuotesReservedCharactersAndEscapesForTheKeyFile) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // A space, a quote or a dollar sign makes the whole path quoted, and a percent sign is doubled
  // because Exec uses it for field codes. The dollar path passes two steps: quoting gives \$HOME,
  // and the key file's own escaping then doubles the backslash to \\$HOME. The last case needs
  // quoting and doubling at once.
  const Case cases[] = {
      {"/opt/q/quillmere", "/opt/q/quillmere"},
      {"/opt/my apps/quillmere", "\"/opt/my apps/quillmere\""},
      {"/opt/100%/quillmere", "/opt/100%%/quillmere"},
      // Quoted, the backslash before '"' and '$' is escaped again for the key file.
      {"/opt/a\"b/quillmere", "\"/opt/a\\\\\"b/quillmere\""},
      {"/opt/$HOME/quillmere", "\"/opt/\\\\$HOME/quillmere\""},
      {"/opt/a b%/q", "\"/opt/a b%%/q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(execArgument(c.path), c.exec);
    qm::testing::TempDir dir;
    AutostartLoginItem item({dir / "autostart", c.path, false, std::nullopt});
    ASSERT_EQ(item.set(true), std::nullopt);
    const std::string text = qm::testing::read_file(item.file());
    // The leading line break in the search makes sure that Exec starts a line of its own and is
    // matched up to its end.
    EXPECT_NE(text.find("\nExec=" + c.exec + " --login-item\n"), std::string::npos) << text;
  }
  EXPECT_EQ(execArgument("/opt/a\nb/quillmere"), std::nullopt);
  qm::testing::TempDir dir;
  AutostartLoginItem item({dir / "autostart", "/opt/a\nb/quillmere", false, std::nullopt});
  EXPECT_NE(item.set(true), std::nullopt) << "a line break cannot stand in an Exec line";
  // The path is refused before anything is created, so not even the folder appears.
  EXPECT_FALSE(fs::exists(dir / "autostart"));
}

TEST(LoginItem, SwitchingOnTwiceAndOffTwiceEndsWithNoEntry) {
  Rig rig;
  EXPECT_EQ(rig.item.set(true), std::nullopt);
  EXPECT_EQ(rig.item.set(true), std::nullopt);
  EXPECT_TRUE(rig.item.enabled());
  EXPECT_EQ(rig.item.set(false), std::nullopt);
  EXPECT_FALSE(fs::exists(rig.file()));
  EXPECT_EQ(rig.item.set(false), std::nullopt) << "an absent entry is already off";
  EXPECT_FALSE(rig.item.enabled());
  // Switching off removes the entry but leaves the folder.
  EXPECT_EQ(listNames(rig.autostart), std::vector<std::string>{});
}

TEST(LoginItem, EntriesTheSessionWouldSkipReadAsOff) {
  struct Case {
    std::string name;
    std::string text;
    bool enabled;
  };
  // Hidden counts only inside the [Desktop Entry] group, and that group must be present. Type and
  // Exec are not required: "hidden false" has neither and still reads as on. The oversized text
  // begins like "plain" and goes on with a comment of 1048576 '#' characters, so its size alone
  // turns it off.
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=q\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\nExec=q\n", false},
      {"hidden false", "[Desktop Entry]\nHidden=false\n", true},
      {"switched off", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"hidden in another group", "[Desktop Entry]\nExec=q\n[Desktop Action x]\nHidden=true\n",
       true},
      {"no entry group", "[Other]\nExec=q\n", false},
      {"empty", "", false},
      // Not written by the app: read up to a bound, and refused past it.
      {"past the size bound",
       "[Desktop Entry]\nType=Application\nExec=q\n" + std::string(1048576, '#') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    write(rig.file(), c.text);
    EXPECT_EQ(rig.item.enabled(), c.enabled);
  }
  Rig folder;
  fs::create_directories(folder.file());
  EXPECT_FALSE(folder.item.enabled()) << "a folder in the entry's place";
}

TEST(LoginItem, AFileInTheFoldersPlaceFailsWithTheSystemsTextAndCreatesNothing) {
  Rig rig;
  // Here the autostart path is a regular file, so the item can neither create the folder nor put
  // an entry in it.
  write(rig.autostart, "not a folder");
  const auto error = rig.item.set(true);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, rig.autostart.string() + ": Not a directory");
  EXPECT_EQ(listNames(rig.config), std::vector<std::string>{"autostart"});
  EXPECT_EQ(qm::testing::read_file(rig.autostart), "not a folder");
  EXPECT_FALSE(rig.item.enabled());
  // Below a regular file no entry can exist, so switching off counts as done already.
  EXPECT_EQ(rig.item.set(false), std::nullopt) << "nothing to remove";
}

TEST(LoginItem, ATestRunRefusesToTouchTheRealHomeFolderEvenThroughALink) {
  qm::testing::TempDir dir;
  const fs::path realHome = dir / "real-home";
  fs::create_directories(realHome / ".config");
  fs::create_symlink(realHome / ".config", dir / "linked-config");
  // Both paths name the same folder, the second through a link. A comparison of the text alone
  // would miss that one.
  for (const fs::path& autostart :
       {realHome / ".config/autostart", dir / "linked-config/autostart"}) {
    SCOPED_TRACE(autostart);
    AutostartLoginItem item({autostart, "/opt/q", true, realHome});
    EXPECT_EQ(item.set(true), std::string(AutostartLoginItem::kRefused));
    // Switching off is refused as well, since it could remove the user's own entry.
    EXPECT_EQ(item.set(false), std::string(AutostartLoginItem::kRefused));
    EXPECT_FALSE(fs::exists(realHome / ".config/autostart"));
  }
  // Beside the real home (a name that only begins like it) is allowed, as is
  // the real home in an ordinary run.
  AutostartLoginItem beside({dir / "real-home2/autostart", "/opt/q", true, realHome});
  // The comparison goes by whole path components: real-home2 begins with the characters of
  // real-home but is a different folder.
  EXPECT_EQ(beside.set(true), std::nullopt);
  // The folder is the one refused above; only the test-run flag differs.
  AutostartLoginItem ordinary({realHome / ".config/autostart", "/opt/q", false, realHome});
  EXPECT_EQ(ordinary.set(true), std::nullopt);
  EXPECT_TRUE(ordinary.enabled());
}

}  // namespace
}  // namespace qm::desktop
