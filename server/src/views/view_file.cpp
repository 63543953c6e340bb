#include "views/view_file.h"

#include "base/api_error.h"

namespace qm::views {

std::string read_view_file(const app::RepoState&, const ResolvedView&, std::string_view,
                           std::uint64_t) {
  throw ApiError::internal("view file reading is not built yet");
}

}  // namespace qm::views
