/*
 * Builds a folder's ignore rules as a chain of immutable levels and answers a lookup by walking
 * that chain from the deepest folder upwards.
 */
#include "index/ignore_stack.h"

namespace qm::index {

IgnoreStack IgnoreStack::with_folder(IgnoreFile dot_ignore, IgnoreFile gitignore) const {
  if (dot_ignore.empty() && gitignore.empty()) return *this;
  IgnoreStack deeper = *this;
  deeper.top_ =
      std::make_shared<const Level>(Level{top_, std::move(dot_ignore), std::move(gitignore)});
  return deeper;
}

bool IgnoreStack::ignored(std::string_view path, bool is_folder) const {
  for (const Level* l = top_.get(); l != nullptr; l = l->parent.get())
    if (auto v = l->dot_ignore.verdict(path, is_folder)) return *v;
  // A second full walk, so an ".ignore" rule at the root outranks even the deepest ".gitignore".
  for (const Level* l = top_.get(); l != nullptr; l = l->parent.get())
    if (auto v = l->gitignore.verdict(path, is_folder)) return *v;
  if (exclude_)
    if (auto v = exclude_->verdict(path, is_folder)) return *v;
  return false;
}

}  // namespace qm::index
