#pragma once
// The server's route table: every route family that has handlers, mounted on
// one router in the table's order, plus the documents, static folders and the
// front-end fallback.
#include <memory>

#include "http/router.h"

namespace qm::state {
struct AppState;
}

namespace qm::api {

http::Router router(const std::shared_ptr<state::AppState>& state);

}  // namespace qm::api
