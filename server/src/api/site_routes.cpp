#include "api/site_routes.h"

#include <memory>

#include "config/config.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "web/compression.h"
#include "web/docs.h"
#include "web/static_site.h"

namespace qm::api {
namespace beast_http = boost::beast::http;

namespace {

boost::asio::awaitable<http::HttpResponse> guide_endpoint(http::RequestContext& ctx) {
  co_return web::docs::guide(ctx.http());
}

boost::asio::awaitable<http::HttpResponse> agents_endpoint(http::RequestContext& ctx) {
  co_return web::docs::agents(ctx.http());
}

boost::asio::awaitable<http::HttpResponse> serve_files(std::shared_ptr<const web::StaticSite> site,
                                                 http::RequestContext& ctx) {
  // The header is all a file service reads; the body (of a refused POST, say)
  // stays behind.
  http::HttpRequest request(ctx.http().base());
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) co_return site->serve(request);
  // Named, not a temporary inside co_await: GCC 12 would destroy it twice.
  auto job = [site, request = std::move(request)] { return site->serve(request); };
  http::HttpResponse reply = co_await runtime::run_blocking(runtime->blocking(), std::move(job));
  co_return reply;
}

}  // namespace

void site_routes(http::Router& router, const Config& config) {
  router.api(beast_http::verb::get, "/docs/guide", guide_endpoint);
  router.api(beast_http::verb::get, "/docs/agents", agents_endpoint);

  auto site = std::make_shared<const web::StaticSite>(web::StaticSite::from_config(config));
  auto files = [site](http::RequestContext& ctx) { return serve_files(site, ctx); };
  // Every file reply sets its own cache-control; the frame's refusals of these
  // requests (a body over the limit) are never kept either.
  const http::RouteOptions never_kept{.no_store = true};
  router.prefix(web::kAssetsMount, files, never_kept);
  router.prefix(web::kWorkstreamFilesMount, files, never_kept);
  router.fallback(files, never_kept);
}

void add_response_compression(http::Service& service) {
  service.add_reply_transform([](const http::HttpRequest& request, http::HttpResponse& reply) {
    web::compress_reply(request.method(), request[beast_http::field::accept_encoding], reply);
  });
}

}  // namespace qm::api
