#pragma once
// A scripted user for the commands' dialogs: each alert is recorded, and
// answered from the queue (or left open for the test to answer later).
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/shell/shell_ui.h"

namespace qm::desktop::testing {

class FakeUi final : public ShellUi {
 public:
  struct Shown {
    Alert alert;
    TabRef host;
    bool modal = false;  // runModal rather than present
  };

  int runModal(const Alert& alert) override {
    shown.push_back({alert, nullptr, true});
    if (beforeModalAnswer) beforeModalAnswer(alert);
    return take();
  }
  void present(const Alert& alert, const TabRef& host, std::function<void(int)> answered) override {
    shown.push_back({alert, host, false});
    if (holdAnswers) {
      open.push_back(std::move(answered));
      return;
    }
    if (answered) answered(take());
  }
  void showAbout(const std::string& credits) override { log.push_back("about " + credits); }
  void showSettings() override { log.push_back("settings"); }
  void showReport(const TabRef& capturing) override {
    log.push_back(capturing ? "report with page" : "report");
  }
  void copyText(const std::string& text) override { copied.push_back(text); }

  // Answers the oldest held alert.
  void answer(int button) {
    auto fn = std::move(open.front());
    open.pop_front();
    if (fn) fn(button);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& s : shown) out.push_back(s.alert.message);
    return out;
  }

  std::deque<int> answers;  // -1 when empty
  bool holdAnswers = false;
  std::function<void(const Alert&)> beforeModalAnswer;
  std::vector<Shown> shown;
  std::deque<std::function<void(int)>> open;
  std::vector<std::string> log;
  std::vector<std::string> copied;

 private:
  int take() {
    if (answers.empty()) return -1;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace qm::desktop::testing
