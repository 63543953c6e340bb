/*
 * Drives the find bar and matches late answers to searches by counting. find() numbers each search
 * and resultArrived() numbers each answer, so the page must answer every search exactly once and
 * in order.
 */
#include "core/browser/find_bar_model.h"

namespace qm::desktop {

void FindBarModel::show() {
  if (!visible_) {
    visible_ = true;
    view_.setVisible(true);
  }
  view_.focusField();
}

void FindBarModel::find(bool backwards) {
  if (!visible_) show();
  const std::string text = view_.fieldText();
  if (text.empty()) {
    // Numbers start at 1, so 0 matches no answer, yet late ones are still counted.
    wanted_ = 0;
    lastText_.clear();
    view_.clearSearch();
    setStatus("");
    return;
  }
  const bool again = text == lastText_;
  lastText_ = text;
  wanted_ = ++started_;
  view_.search(text, backwards, again);
}

void FindBarModel::close() {
  wanted_ = 0;
  visible_ = false;
  view_.setVisible(false);
  setStatus("");
  view_.focusPage();
}

bool FindBarModel::keyPressed(Key key, bool shift) {
  switch (key) {
    case Key::enter:
      find(shift);
      return true;
    case Key::escape:
      close();
      return true;
    case Key::other:
      return false;
  }
  return false;
}

void FindBarModel::resultArrived(bool found) {
  ++answered_;
  // With two searches running, the first answer makes this 1 against 2 and is ignored.
  if (answered_ != wanted_) return;
  setStatus(found ? "" : kNotFound);
}

void FindBarModel::setStatus(const std::string& status) {
  status_ = status;
  view_.setStatus(status);
}

}  // namespace qm::desktop
