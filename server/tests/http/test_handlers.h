#pragma once
// Route handlers the frame's socket tests share: a small JSON reply, a body
// reader, a reply held until the test releases it, and an upgraded echo.
#include <boost/asio/awaitable.hpp>
#include <future>
#include <memory>
#include <string>

#include "http/json_body.h"
#include "http/request_context.h"

namespace qm::testing {

// A body with one string member; other members are ignored.
struct PadBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string pad;
  static PadBody from_json(http::JsonObjectReader& r) { return {r.required_str("pad")}; }
};

// {"ok":true}
boost::asio::awaitable<http::HttpResponse> ok_json(http::RequestContext& ctx);

// {"len":N}, N the length of the body's "pad".
boost::asio::awaitable<http::HttpResponse> pad_length(http::RequestContext& ctx);

// Says it started, waits on the blocking pool until `release` is ready, then
// answers {"slow":true}.
boost::asio::awaitable<http::HttpResponse> slow(std::shared_ptr<std::promise<void>> started,
                                               std::shared_future<void> release,
                                               http::RequestContext& ctx);

// Takes the connection over ("101", Upgrade: echo) and echoes bytes until the
// client closes.
boost::asio::awaitable<void> echo_upgraded(http::UpgradedConnection conn);

}  // namespace qm::testing
