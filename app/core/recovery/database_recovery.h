#pragma once
// DatabaseRecovery: when the server refuses a damaged database, offers the
// newest sound copy from the server's "backups" folder in its place. A restore
// stops the server, moves the damaged database and its companions aside under
// "<name>.corrupt-<YYYYmmdd-HHMMSS>" (then "-2", "-3", … while any of the four
// names is taken), puts a copy of the backup in and restarts the server. The
// damaged files are never deleted; a failure at the copy or any move puts every
// file back and leaves the server stopped.
//
// While replacing it holds the database's lock file as the server does, so a
// server started elsewhere cannot open the files being moved; a held lock fails
// the restore with the data-in-use text. Moves never replace, and the copy and
// its folder reach the disk before the last rename.
//
// One offer at a time; a backup whose restore was started is never offered
// again in this run. The search for a backup runs on a worker thread; all else
// on the main executor's thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/runtime/executor.h"
#include "core/runtime/published.h"
#include "core/shell/shell_ui.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class AppDelegate;
class Desktop;
class Paths;
class ServerController;
class TestHooks;

class DatabaseRecovery {
 public:
  struct Backup {
    std::filesystem::path file;
    std::chrono::system_clock::time_point modified;
  };
  struct Search {
    std::optional<Backup> backup;
    int unreadable = 0;  // candidates that failed the check
  };

  // The file operations of a replacement, replaceable to inject failures.
  struct FileOps {
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
        copy;  // never replaces; the copy reaches the disk
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
        move;  // never replaces
    static FileOps real();
  };

  struct Setup {
    std::shared_ptr<Executor> executor;
    const Paths* paths = nullptr;
    const TestHooks* hooks = nullptr;
    ServerController* server = nullptr;
    AppDelegate* delegate = nullptr;
    WindowSystem* windows = nullptr;
    ShellUi* ui = nullptr;
    Desktop* desktop = nullptr;
    FileOps files = FileOps::real();
  };

  explicit DatabaseRecovery(Setup setup);
  ~DatabaseRecovery();

  void offerRestore();
  bool offering() const { return offering_; }
  // Whether one of its dialogs is up, for the status overlay's buttons
  // (OverlayActions::watchChoices).
  [[nodiscard]] Subscription watchDialog(std::function<void(bool)> up) {
    return dialogUp_.subscribe([up = std::move(up)](const bool& shown) { up(shown); });
  }
  const std::set<std::filesystem::path>& restored() const { return restored_; }
  // True while an offer's search or a restore is under way.
  bool busy() const;

  static Search newestSoundBackup(const std::filesystem::path& database,
                                  const std::set<std::filesystem::path>& excluding);
  static bool passesQuickCheck(const std::filesystem::path& file);
  // "file:<path, percent-encoded>?immutable=1".
  static std::string checkUri(const std::filesystem::path& file);
  // Where the replaced database now lies ("<name>.<aside>-<stamp>"); throws
  // std::system_error, every file back.
  static std::filesystem::path replaceDatabase(const std::filesystem::path& database,
                                               const std::filesystem::path& backup,
                                               std::chrono::system_clock::time_point now,
                                               const FileOps& files,
                                               const std::string& aside = "corrupt");

  static Alert question(const Backup& backup, const Paths& paths);
  static Alert explanation(int unreadable, const Paths& paths);

 private:
  Task<void> offer(std::set<std::filesystem::path> excluding);
  void ask(const Backup& backup);
  void explain(int unreadable);
  void restore(const Backup& backup);
  Task<void> runRestore(Backup backup);
  void present(const Alert& alert, std::function<void(int)> answered);

  Setup setup_;
  Published<bool> dialogUp_{setup_.executor, false};
  bool offering_ = false;
  std::set<std::filesystem::path> restored_;
  Task<void> offer_;
  Task<void> restore_;
};

}  // namespace qm::desktop
