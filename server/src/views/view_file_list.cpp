#include "views/view_file_list.h"

#include "base/api_error.h"

namespace qm::views {

ViewFiles view_file_list(const app::AppState&, const app::RepoState&, std::optional<std::string>,
                         std::optional<std::string>, std::optional<std::string>) {
  throw ApiError::internal("view file lists are not built yet");
}

}  // namespace qm::views
