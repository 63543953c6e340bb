#include "store/repo_queries.h"

namespace qm::db {

std::optional<Repo> repo_by_slug(Connection& conn, std::string_view slug) {
  auto st = conn.prepare("SELECT * FROM repo WHERE slug = ?1");
  st.bind(1, slug);
  if (!st.step()) return std::nullopt;
  return repo_from_row(st);
}

}  // namespace qm::db
