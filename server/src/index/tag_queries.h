#pragma once
// The tags and locals queries that the grammar packages publish, compiled into
// the server at build time from the pinned packages (one per grammar folder:
// c, cpp, go, java, javascript, python, ruby, rust, typescript, tsx; the last
// two both hold the TypeScript package's own queries). Immutable; any thread.
#include <optional>
#include <string_view>

namespace qm::index::tags {

struct QueryTexts {
  std::string_view tags;
  std::string_view locals;  // empty when the package ships none
};

// The texts of one grammar folder; nothing for a folder not embedded.
std::optional<QueryTexts> shipped_queries(std::string_view folder);

}  // namespace qm::index::tags
