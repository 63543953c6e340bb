#pragma once
// LegacyImport: brings the container edition's data (~/.config/veld-mark/data:
// "veld-mark.db" and "artifacts") over once, at the first launch without a
// database of the app's own, before the server starts. The original files are
// only read. The answer is kept under "legacyImportDecided": true once the
// user imported or chose to start fresh, false while a failed import keeps the
// offer open, across launches and over the database the server made since
// (moved aside as "<database>.before-import-<stamp>" by the next import);
// isolated runs are never offered it.
//
// The copy runs through SQLite's online backup into "<database>.importing"
// (a stale one removed first), gives up after 30 s of a busy source, removes
// stale "-wal", "-shm" and "-journal" files at the target (SQLite would replay
// them onto the new file) and moves the copy in without replacing anything.
// Artifacts are copied while the app's artifacts folder is missing or empty;
// a failed copy fails the import as a failed database copy does (the copied
// database is taken out again and the offer stays open).
// A code folder is guessed from the imported repositories unless the user
// chose one. Main thread, inside the launch; the dialogs are modal.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::desktop {

class AppSettings;
class Paths;
class ShellUi;

class LegacyImport {
 public:
  struct Summary {
    std::int64_t comments = 0;
    std::int64_t reviews = 0;
    std::vector<std::string> repos;  // rel_path of the active repositories
    std::optional<std::chrono::system_clock::time_point> modified;
  };

  // A failed copy; what() is the text shown to the user.
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  struct Setup {
    const Paths* paths = nullptr;
    AppSettings* settings = nullptr;
    ShellUi* ui = nullptr;
    std::function<void()> activate;  // brings the app forward
    std::chrono::nanoseconds busyLimit = std::chrono::seconds(30);
  };

  static void runIfNeeded(const Setup& setup);

  // Nothing when the file cannot be opened; a missing table counts 0 (or no repos).
  static std::optional<Summary> inspect(const std::filesystem::path& database);
  // The offer's informative text; `legacyFolder` is already abbreviated.
  static std::string offerText(const Summary& summary, const std::string& legacyFolder);
  static void copyDatabase(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::chrono::nanoseconds busyLimit);
  // Throws Error when the folder could not be copied; nothing of it is left then.
  static void copyArtifacts(const Paths& paths);
  static std::optional<std::string> bestCodeRoot(const std::vector<std::string>& repos,
                                                 const Paths& paths);

  static constexpr const char* kDecidedKey = "legacyImportDecided";
};

}  // namespace qm::desktop
