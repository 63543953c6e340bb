#include "views/resolve.h"

#include "base/api_error.h"

namespace qm::views {

ResolvedView resolve_view(const app::RepoState&, const ViewRef& ref, db::Pool&) {
  if (!view_kind_from_str(ref.kind)) {
    throw ApiError::bad_request("unknown view kind '" + ref.kind + "'");
  }
  throw ApiError::internal("view resolution is not built yet");
}

}  // namespace qm::views
