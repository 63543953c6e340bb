#pragma once
// git_step: one step of a view's loading that runs git, with git's failure
// turned into the reply's error (git::reply_error), so every loader words a
// failed git run the same way.
#include <utility>

#include "git/command.h"

namespace qm::views {

template <class F>
auto git_step(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const git::GitError& e) {
    throw git::reply_error(e);
  }
}

}  // namespace qm::views
