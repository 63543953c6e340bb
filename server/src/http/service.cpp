#include "http/service.h"

#include <exception>

#include "base/error_chain.h"
#include "http/localhost_guard.h"
#include "http/responses.h"
#include "runtime/blocking.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace qm::http {

namespace {

// Replies at least this long are transformed on the blocking pool.
constexpr std::size_t kBlockingTransformBytes = 256 * 1024;

}  // namespace

Service::Service(Router router, const std::vector<std::string>& allowed_hosts)
    : router_(std::move(router)), allowed_hosts_(normalize_allowed_hosts(allowed_hosts)) {}

void Service::add_reply_transform(ReplyTransform transform) {
  transforms_.push_back(std::move(transform));
}

std::optional<HttpResponse> Service::admit(const HttpRequest& request) const {
  return localhost_guard(allowed_hosts_, request);
}

std::uint64_t Service::body_limit(const HttpRequest& request) const {
  return router_.body_limit(request);
}

bool Service::streams_body(const HttpRequest& request) const {
  return router_.streams_body(request);
}

HttpResponse Service::refuse(const HttpRequest& request, boost::beast::http::status status,
                             std::string_view text) const {
  HttpResponse res = text_response(status, text);
  if (router_.no_store(request)) no_store_layer(res);
  transform(request, res);
  return res;
}

boost::asio::awaitable<HttpResponse> Service::handle(RequestContext& ctx) const {
  HttpResponse res = co_await router_.dispatch(ctx);
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (!transforms_.empty() && res.body().size() >= kBlockingTransformBytes && runtime) {
    // Compressing megabytes takes tens of milliseconds: not on an event-loop
    // thread. The job works on `res` in place, so the await never leaves early.
    auto job = [this, &ctx, &res] { transform(ctx.http(), res); };
    co_await runtime::run_blocking(runtime->blocking(), std::move(job));
  } else {
    transform(ctx.http(), res);
  }
  co_return res;
}

void Service::transform(const HttpRequest& request, HttpResponse& response) const {
  for (const auto& t : transforms_) {
    try {
      t(request, response);
    } catch (...) {
      // The reply is still correct untransformed (an uncompressed reply, say).
      logging::debug(logging::kHttpTarget,
                     "a reply transform failed; the reply goes out without it",
                     {{"error", base::describe_failure(std::current_exception())}});
    }
  }
}

}  // namespace qm::http
