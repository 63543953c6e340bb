#pragma once
// RenameMigration: carries over what the product's earlier identities left on
// this machine: the contents of their support, caches and logs folders, their
// preferences and their web storage. Runs before the app's loop starts, and the
// folder move again before every server launch. Best-effort throughout: nothing
// is thrown or shown; outcomes go to the system log and the trace ("rename").
//
// Moves never replace anything: on a name clash the current identity's item
// wins and the earlier one stays where it is. The main database moves with its
// -wal, -shm and -journal files as one unit (none of them on any clash,
// otherwise the companions first and the database last), so a clash or a crash
// never separates a database from the log that holds its latest transactions.
//
// Ordinary runs find the earlier identities' folders where ours are, under
// their own folder names: $XDG_DATA_HOME/<folder>, $XDG_CACHE_HOME/<folder>,
// $XDG_STATE_HOME/<folder>, preferences in $XDG_CONFIG_HOME/<folder>/settings.json
// and web storage in $XDG_DATA_HOME/<folder>/webkit. Isolated runs find them
// only where VELDMARK_APP_FORMER_ROOT and VELDMARK_APP_FORMER_DEFAULTS say.
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop {

class Paths;
class TestHooks;

class RenameMigration {
 public:
  struct Former {
    std::string name;      // in log texts and the supervisor's failure text
    std::string bundleID;  // the identity's application identifier
    std::string folder;    // its folder name under the XDG bases
    std::string id;        // its folder name in isolated test layouts
  };
  // Earlier identities, always tried in this order; the first wins where only one is used.
  static const std::vector<Former>& formers();

  // An earlier identity's server still holds its data.
  struct StillRunning {
    std::string name;
    std::string folder;  // its support folder, the home folder written "~"
  };

  RenameMigration(const Paths& paths, const TestHooks& hooks);

  std::optional<StillRunning> moveFormerData() const;
  void migrateDefaults() const;
  void migrateWebStorage() const;

  // The names that move as one unit with the main database.
  static const std::vector<std::string>& databaseUnit();

 private:
  struct Folders;
  std::optional<Folders> folders(const Former& former) const;
  bool migrateFolders(const Former& former, const Folders& folders) const;
  std::size_t moveContents(const std::string& of, const std::string& into) const;
  void log(const std::string& text) const;
  std::string abbreviated(const std::string& path) const;

  const Paths& paths_;
  const TestHooks& hooks_;
};

}  // namespace qm::desktop
