/*
 * Both document requests go through one helper, which builds a 200 reply in the request's HTTP
 * version from the compiled-in text.
 */
#include "web/docs.h"

namespace qm::web::docs {
// Defined in sources generated from docs/*.md at build time.
extern const std::string_view guide_markdown;
// Without extern, this would define a separate, empty view private to this file.
extern const std::string_view agents_markdown;

namespace {

http::HttpResponse markdown_reply(const http::HttpRequest& request, std::string_view text) {
  http::HttpResponse res{boost::beast::http::status::ok, request.version()};
  res.set(boost::beast::http::field::content_type, kMarkdownType);
  res.body().assign(text);
  // Taken from the same text as the body, so the two agree.
  res.content_length(text.size());
  return res;
}

}  // namespace

std::string_view guide_text() { return guide_markdown; }
std::string_view agents_text() { return agents_markdown; }

http::HttpResponse guide(const http::HttpRequest& request) { return markdown_reply(request, guide_text()); }
http::HttpResponse agents(const http::HttpRequest& request) { return markdown_reply(request, agents_text()); }

}  // namespace qm::web::docs
