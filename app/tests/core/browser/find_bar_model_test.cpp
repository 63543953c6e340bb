// The find bar's behaviour over a recording view: when it searches, what the
// status says, and which results count.
#include "core/browser/find_bar_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::desktop {
namespace {

// Records what the model asks of its view, so a test can compare the whole sequence of calls,
// order included. Tests set text to stand for typing, then call find(), keyPressed() or close() on
// the model and deliver answers through resultArrived(). A status change is stored but not listed
// in calls, so the call lists show only visibility, focus and searching.
struct RecordingView : FindBarView {
  std::string text;
  bool visible = false;
  std::string status;
  std::vector<std::string> calls;

  std::string fieldText() const override { return text; }
  void setVisible(bool v) override {
    visible = v;
    calls.push_back(v ? "show" : "hide");
  }
  void focusField() override { calls.push_back("focus-field"); }
  void focusPage() override { calls.push_back("focus-page"); }
  void setStatus(const std::string& s) override { status = s; }
  void search(const std::string& t, bool backwards, bool again) override {
    // "again" marks a step from the current match and "search" a fresh one.
    calls.push_back(std::string(again ? "again " : "search ") + (backwards ? "back " : "fwd ") + t);
  }
  void clearSearch() override { calls.push_back("clear"); }
};

TEST(FindBarModel, ASearchWhileHiddenShowsAndFocusesThenSearchesTheKeptText) {
  RecordingView view;
  FindBarModel bar(view);
  view.text = "needle";
  bar.find(false);
  EXPECT_TRUE(bar.visible());
  EXPECT_EQ(view.calls, (std::vector<std::string>{"show", "focus-field", "search fwd needle"}));
  view.calls.clear();
  bar.find(false);  // visible: no refocus, steps on from the match
  // The flag passed with Enter turns the step backwards.
  bar.keyPressed(FindBarModel::Key::enter, true);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"again fwd needle", "again back needle"}));
}

TEST(FindBarModel, StatusFollowsTheLatestResultOnly) {
  RecordingView view;
  FindBarModel bar(view);
  view.text = "a";
  bar.find(false);
  // The changed text makes this a new search while the first is still unanswered. Two answers are
  // now due, and only the second may set the status.
  view.text = "ab";
  bar.find(false);
  bar.resultArrived(true);  // the first search's answer: stale
  EXPECT_EQ(view.status, "");
  bar.resultArrived(false);
  EXPECT_EQ(view.status, "Not found");
  view.text = "a";
  bar.find(false);
  // A match clears the "Not found" left by the search before it.
  bar.resultArrived(true);
  EXPECT_EQ(view.status, "");
}

TEST(FindBarModel, AnEmptiedFieldClearsWithoutSearchingAndLateResultsStayOut) {
  RecordingView view;
  FindBarModel bar(view);
  view.text = "zzz";
  bar.find(false);
  bar.resultArrived(false);
  EXPECT_EQ(bar.status(), "Not found");
  view.text = "zzz2";
  // Left unanswered on purpose, so that its answer arrives after the field is emptied.
  bar.find(false);
  view.text = "";
  view.calls.clear();
  bar.find(false);
  EXPECT_EQ(view.calls, std::vector<std::string>{"clear"});
  EXPECT_EQ(view.status, "");
  bar.resultArrived(false);  // the answer to "zzz2", after the field was emptied
  EXPECT_EQ(view.status, "");
  view.text = "zzz";
  view.calls.clear();
  bar.find(false);  // a fresh search, not a step from an old match
  EXPECT_EQ(view.calls, std::vector<std::string>{"search fwd zzz"});
}

TEST(FindBarModel, EscapeAndDoneHideClearTheStatusKeepTheTextAndFocusThePage) {
  for (const bool byKey : {true, false}) {
    SCOPED_TRACE(byKey ? "Escape" : "Done");
    RecordingView view;
    FindBarModel bar(view);
    view.text = "zzz";
    bar.find(false);
    bar.resultArrived(false);
    view.calls.clear();
    if (byKey) {
      EXPECT_TRUE(bar.keyPressed(FindBarModel::Key::escape, false));
    } else {
      bar.close();
    }
    EXPECT_FALSE(bar.visible());
    EXPECT_EQ(view.status, "");
    // Hiding comes before the focus moves to the page, and clearSearch() is not called on this
    // path.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"hide", "focus-page"}));
    bar.resultArrived(false);  // nothing pending counts once closed
    EXPECT_EQ(view.status, "");
    EXPECT_EQ(view.text, "zzz");
  }
}

TEST(FindBarModel, OtherKeysAreLeftToTheField) {
  RecordingView view;
  FindBarModel bar(view);
  // False tells the caller that the key was not used, so the field can handle it.
  EXPECT_FALSE(bar.keyPressed(FindBarModel::Key::other, true));
  EXPECT_TRUE(view.calls.empty());
}

}  // namespace
}  // namespace qm::desktop
