#include "views/load_view_diff.h"

#include "base/api_error.h"

namespace qm::views {

ViewDiffPaths load_view_diff(const app::RepoState&, const Config&, const ViewRef&,
                             const DiffLimits&, std::size_t, db::Pool&) {
  throw ApiError::internal("view diff loading is not built yet");
}

}  // namespace qm::views
