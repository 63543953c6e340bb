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
  static constexpr api::UnknownMembers unknown_members = api::UnknownMembers::Ignore;
  std::string pad;
  static PadBody from_json(api::JsonObjectReader& r) { return {r.required_str("pad")}; }
};

// {"ok":true}
boost::asio::awaitable<api::HttpResponse> ok_json(api::RequestContext& ctx);

// {"len":N}, N the length of the body's "pad".
boost::asio::awaitable<api::HttpResponse> pad_length(api::RequestContext& ctx);

// Says it started, waits on the blocking pool until `release` is ready, then
// answers {"slow":true}.
boost::asio::awaitable<api::HttpResponse> slow(std::shared_ptr<std::promise<void>> started,
                                               std::shared_future<void> release,
                                               api::RequestContext& ctx);

// Takes the connection over ("101", Upgrade: echo) and echoes bytes until the
// client closes.
boost::asio::awaitable<void> echo_upgraded(api::UpgradedConnection conn);

}  // namespace qm::testing
