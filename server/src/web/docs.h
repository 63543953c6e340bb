#pragma once
// The two documents the server carries compiled in and serves unchanged: the
// user guide (the app's help page) and the instructions for agents, which are the
// agents' contract with this server's API. Their Markdown sources live beside this
// file (docs/guide.md, docs/agents.md). Constant; safe from any thread.
#include <string_view>

#include "http/http_types.h"

namespace qm::web::docs {

inline constexpr std::string_view kMarkdownType = "text/markdown; charset=utf-8";

std::string_view guide_text();
std::string_view agents_text();

// GET /api/docs/guide and /api/docs/agents: 200 with the document as a Markdown
// body. Cache headers come from the API's no-store layer; HEAD is the frame's.
http::HttpResponse guide(const http::HttpRequest& request);
http::HttpResponse agents(const http::HttpRequest& request);

}  // namespace qm::web::docs
