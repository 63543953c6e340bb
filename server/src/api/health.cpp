#include "api/health.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "api/blocking.h"
#include "base/version.h"
#include "http/responses.h"
#include "repos/paths.h"
#include "store/schema.h"

namespace qm::api {

namespace {

boost::asio::awaitable<bool> probe_succeeded(db::MainDb db) {
  try {
    auto probe = [db = std::move(db)] { db_probe(db); };
    co_await run_blocking(std::move(probe));
    co_return true;
  } catch (const ApiError&) {
    co_return false;
  }
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

void db_probe(const db::MainDb& db) {
  auto conn = db.conn();
  auto st = conn->prepare("SELECT 1");
  if (!st.step()) throw std::runtime_error("the probe query gave no row");
  (void)st.int64(0);
}

std::optional<std::chrono::steady_clock::duration> oldest_command_age(
    const std::vector<os::RunningCommand>& commands, std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::duration> oldest;
  for (const auto& c : commands) {
    auto age = now > c.started ? now - c.started : std::chrono::steady_clock::duration::zero();
    if (!oldest || age > *oldest) oldest = age;
  }
  return oldest;
}

std::vector<std::string> degraded_reasons(
    bool ready, std::optional<std::chrono::steady_clock::duration> oldest) {
  std::vector<std::string> reasons;
  if (!ready) {
    // The limit with exactly one decimal: "1.5s".
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit).count() / 100;
    reasons.push_back("not answering requests within " + std::to_string(tenths / 10) + "." +
                      std::to_string(tenths % 10) + "s");
  }
  if (oldest && *oldest > kLongCommand) {
    reasons.push_back(
        "a git command has been running for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*oldest).count()) + "s");
  }
  return reasons;
}

nlohmann::json health_body(const app::AppState& state, const HealthFacts& facts) {
  nlohmann::json repo_states = nlohmann::json::array();
  std::uint64_t unavailable = 0;
  {
    std::vector<nlohmann::json> objects;
    state.repos.for_each([&](const std::string& slug, const std::shared_ptr<app::RepoState>& r) {
      auto availability = r->availability.get();
      nlohmann::json o = nlohmann::json::object();
      o["slug"] = slug;
      o["state"] = std::string(availability.state_text());
      if (availability.state == app::RepoAvailability::State::Unavailable) {
        o["reason"] = availability.reason;
      }
      if (auto err = r->last_error()) o["last_error"] = *err;
      objects.push_back(std::move(o));
    });
    std::sort(objects.begin(), objects.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return a["slug"].get_ref<const std::string&>() < b["slug"].get_ref<const std::string&>();
    });
    for (auto& o : objects) {
      if (o["state"] == "unavailable") ++unavailable;
      repo_states.push_back(std::move(o));
    }
  }
  const std::uint64_t repos = state.repos.size();

  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["ready"] = facts.ready;
  body["degraded"] = degraded_reasons(facts.ready, facts.oldest_command);
  body["version"] = std::string(base::kVersion);
  body["started_at"] = state.started_at;
  body["repos"] = repos;
  body["repos_unavailable"] = unavailable;
  body["repo_states"] = std::move(repo_states);
  body["blocking_inflight"] = facts.blocking_inflight;
  body["oldest_command_secs"] = static_cast<std::uint64_t>(
      facts.oldest_command
          ? std::chrono::duration_cast<std::chrono::seconds>(*facts.oldest_command).count()
          : 0);
  body["schema"] = static_cast<std::uint64_t>(db::schema::CURRENT_VERSION);
  body["runtime"] = state.config->native ? "native" : "container";
  body["pid"] = facts.pid;
  body["code_root"] = repos::display_code_root(*state.config);
  return body;
}

boost::asio::awaitable<bool> probe_ready(db::MainDb db, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Whichever ends first wins; a probe that loses is cancelled, which only stops
  // our waiting for it (run_blocking never interrupts a job).
  auto outcome = co_await (probe_succeeded(std::move(db)) || sleep_for(limit));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

boost::asio::awaitable<HttpResponse> health(std::shared_ptr<app::AppState> state) {
  HealthFacts facts;
  facts.ready = co_await probe_ready(state->db, kProbeLimit);
  facts.oldest_command =
      oldest_command_age(os::running_commands(), std::chrono::steady_clock::now());
  facts.blocking_inflight = BLOCKING_INFLIGHT.load();
  facts.pid = static_cast<std::uint64_t>(::getpid());
  co_return json_value_response(health_body(*state, facts));
}

void health_routes(Router& router, std::shared_ptr<app::AppState> state) {
  router.api(boost::beast::http::verb::get, "/health",
             [state](RequestContext&) { return health(state); });
}

}  // namespace qm::api
