/*
 * Keeps a list of repositories fresh by asking a server for it. refresh() gets the port and spawns
 * fetch(), which waits for the reply and has decode() check the body. inFlight_ is the gate
 * between them: refresh() raises it and fetch() lowers it, so at most one fetch runs at a time.
 */
#include "core/shell/repo_directory.h"

#include <nlohmann/json.hpp>


namespace qm::desktop {

using namespace std::chrono_literals;

RepoDirectory::RepoDirectory(std::shared_ptr<Executor> executor, std::shared_ptr<Prober> prober,
                             std::function<std::optional<std::int64_t>()> reachablePort)
    : executor_(std::move(executor)),
      prober_(std::move(prober)),
      reachablePort_(std::move(reachablePort)) {}

std::optional<std::vector<RepoDirectory::Repo>> RepoDirectory::decode(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto list = doc.find("repos");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  std::vector<Repo> repos;
  for (const auto& entry : *list) {
    // One bad entry rejects the whole list: of two entries, one without a name, neither is kept.
    if (!entry.is_object()) return std::nullopt;
    const auto slug = entry.find("slug");
    const auto name = entry.find("name");
    if (slug == entry.end() || !slug->is_string() || name == entry.end() || !name->is_string()) {
      return std::nullopt;
    }
    repos.push_back({slug->get<std::string>(), name->get<std::string>()});
  }
  return repos;
}

void RepoDirectory::refresh() {
  if (inFlight_) return;
  const auto port = reachablePort_();
  if (!port) return;
  inFlight_ = true;
  task_ = spawn(executor_, fetch(*port));
}

Task<void> RepoDirectory::fetch(std::int64_t port) {
  auto prober = prober_;
  auto send = callback<HttpOutcome>([prober, port](Completion<HttpOutcome> done) {
    prober->get(port, "/api/repos", 5s, kBodyLimit, [done](HttpOutcome o) { done(std::move(o)); });
  });
  const auto outcome = co_await send;
  // Lowered before the checks below, so that a failed request also lets the next refresh through.
  inFlight_ = false;
  // Any status: a reply that carries the list is taken.
  if (!outcome || outcome->kind != HttpOutcome::Kind::reply) co_return;
  // An empty list counts as a list and clears repos_, while a malformed body leaves the old one.
  if (auto repos = decode(outcome->body)) repos_ = std::move(*repos);
}

}  // namespace qm::desktop
