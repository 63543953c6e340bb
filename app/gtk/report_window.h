#pragma once
// ReportWindow: the "Report a Problem" window over the one problem report. Two
// faces chosen by the report's phase: the form (editing, sending, failed) and
// the thank-you face (sent). The note, the address and the log choice are
// bound both ways; the image strip shows one thumbnail per image and the add
// tile while there is room; image files dropped onto the strip are attached in
// order. While sending, the note and Send are off and a spinner shows; Cancel
// stays on. Closing only hides the window, which is made once and kept.
//
// The window never decides what is sent: Send starts the report's send(), and
// nothing else here uploads. GTK main thread only; lives for the process.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/executor.h"
#include "core/runtime/published.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;

namespace qm::desktop {

class ReportProblem;

class ReportWindow {
 public:
  // Asks the user for up to `room` image files; `done` gets them (none when cancelled).
  using ChooseFiles =
      std::function<void(GtkWindow* parent, std::size_t room,
                         std::function<void(std::vector<std::filesystem::path>)> done)>;

  struct Setup {
    std::shared_ptr<Executor> executor;
    ReportProblem* report = nullptr;
    GtkApplication* app = nullptr;  // may be null (tests)
    ChooseFiles chooseFiles;        // empty: GtkFileChooserNative
  };

  explicit ReportWindow(Setup setup);
  ~ReportWindow();
  ReportWindow(const ReportWindow&) = delete;
  ReportWindow& operator=(const ReportWindow&) = delete;

  GtkWindow* window() const;
  void present();
  void hide();

  // The image files of a drop (file URIs; others are skipped); `done` learns
  // whether at least one was attached.
  void dropUris(const std::vector<std::string>& uris, std::function<void(bool)> done);

  // The open-panel title for `room` more images.
  static std::string chooserTitle(std::size_t room);

  // The parts tests look at and press.
  struct Parts {
    GtkWidget* stack = nullptr;
    GtkWidget* form = nullptr;
    GtkWidget* thanks = nullptr;
    GtkWidget* note = nullptr;  // GtkTextView
    GtkWidget* email = nullptr;
    GtkWidget* includeLog = nullptr;
    GtkWidget* strip = nullptr;  // the thumbnails and the add tile
    GtkWidget* addTile = nullptr;
    GtkWidget* dropArea = nullptr;
    GtkWidget* failure = nullptr;
    GtkWidget* failureText = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* cancel = nullptr;
    GtkWidget* send = nullptr;
    GtkWidget* reference = nullptr;
    GtkWidget* close = nullptr;
    std::vector<GtkWidget*> removeButtons;  // one per thumbnail, in order
  };
  const Parts& parts() const { return parts_; }

 private:
  void build();
  GtkWidget* buildForm();
  GtkWidget* buildThanks();
  void refresh();
  void refreshImages();
  void chooseImages();

  Setup setup_;
  GtkWidget* window_ = nullptr;
  Parts parts_;
  std::vector<std::string> shownIds_;
  bool updating_ = false;
  Subscription watching_;
};

}  // namespace qm::desktop
