#pragma once
// FindBarModel: what a window's find bar does, apart from its widgets. The bar
// starts hidden; a search while hidden shows it and focuses its field with the
// whole text selected. An empty field never searches and clears the status;
// otherwise the page is searched (case ignored, wrapping at the ends) and the
// status reads "" on a match and "Not found" on none. Closing hides the bar,
// clears the status and gives the focus back to the page; the text stays for
// the next search.
//
// Results arrive later and in the order the searches were started; only the
// latest search's result counts, and none counts once the field was emptied
// after it. Main thread only.
#include <cstdint>
#include <string>

namespace qm::desktop {

// The bar's widgets and the page's search, as the model drives them.
class FindBarView {
 public:
  virtual ~FindBarView() = default;
  virtual std::string fieldText() const = 0;
  virtual void setVisible(bool visible) = 0;
  // Focuses the search field and selects its whole text.
  virtual void focusField() = 0;
  virtual void focusPage() = 0;
  virtual void setStatus(const std::string& status) = 0;
  // Starts one search; `again` when `text` is the one searched last, so the
  // search steps from the current match.
  virtual void search(const std::string& text, bool backwards, bool again) = 0;
  // Drops the page's match highlighting.
  virtual void clearSearch() = 0;
};

class FindBarModel {
 public:
  static constexpr const char* kNotFound = "Not found";

  // The keys the search field hands over.
  enum class Key { enter, escape, other };

  explicit FindBarModel(FindBarView& view) : view_(view) {}

  bool visible() const { return visible_; }
  const std::string& status() const { return status_; }

  // The window's "Find…": shows the bar and focuses its field, no search.
  void show();
  // One search (next and previous, the field's changes, Return).
  void find(bool backwards);
  // "Done" and Escape.
  void close();
  // Whether the model handled `key` (Shift held: `shift`).
  bool keyPressed(Key key, bool shift);
  // The page's answer to a search started earlier.
  void resultArrived(bool found);

 private:
  void setStatus(const std::string& status);
  FindBarView& view_;
  bool visible_ = false;
  std::string status_;
  std::string lastText_;
  std::uint64_t started_ = 0;   // searches started
  std::uint64_t answered_ = 0;  // results arrived
  std::uint64_t wanted_ = 0;    // the search whose result counts; 0: none
};

}  // namespace qm::desktop
