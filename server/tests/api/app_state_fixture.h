#pragma once
// A real AppState for the handler tests: a runtime (its blocking pool is the
// one run_blocking uses), real main and index databases in a temporary folder,
// and watched repositories added straight into the map.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "repos/paths.h"
#include "runtime/runtime.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "support/temp_dir.h"

namespace qm::testing {

class AppStateFixture {
 public:
  // `adjust` changes the configuration before anything is opened with it.
  explicit AppStateFixture(bool native = true, std::function<void(Config&)> adjust = nullptr)
      : runtime_(4) {
    runtime_.start();
    Config c;
    c.native = native;
    c.code_root = dir_ / "code";
    c.db_path = dir_ / "data/veld-mark.db";
    c.index_db_path = dir_ / "cache/index.db";
    c.remote_cache_root = dir_ / "data/remotes";
    c.artifacts_dir = dir_ / "data/artifacts";
    c.diff_cache_bytes = 1 << 20;
    if (adjust) adjust(c);
    std::filesystem::create_directories(c.code_root);
    auto config = std::make_shared<const Config>(c);
    auto main_db = db::open_main_db(config->main_db_settings());
    db::IndexDb index_db(config->index_db_path,
                         db::open_index_db(config->index_db_path, config->word_tokenizer),
                         config->word_tokenizer);
    auto [sender, first] = events::channel();
    state_ = app::AppState::create(std::move(main_db), std::move(index_db), "2026-01-02T03:04:05Z",
                                   config, std::move(sender));
  }

  std::shared_ptr<app::AppState> state() const { return state_; }
  const TempDir& dir() const { return dir_; }
  runtime::Runtime& runtime() { return runtime_; }

  // Adds a watched repository whose checkout is code_root/<slug>.
  std::shared_ptr<app::RepoState> add_repo(const std::string& slug) {
    app::RepoState::Init init;
    init.slug = slug;
    init.name = slug;
    init.rel_path = slug;
    init.path = state_->config->code_root / slug;
    init.cache_bytes = state_->config->diff_cache_bytes;
    auto repo = std::make_shared<app::RepoState>(std::move(init));
    state_->repos.insert(slug, repo);
    return repo;
  }

  // Adds a watched repository with its own display name, rel_path and source;
  // its checkout is where the server puts that source's repositories.
  std::shared_ptr<app::RepoState> add_repo(const std::string& slug, const std::string& name,
                                           const std::string& rel_path,
                                           std::int64_t source_id = 1) {
    app::RepoState::Init init;
    init.slug = slug;
    init.name = name;
    init.rel_path = rel_path;
    init.source_id = source_id;
    init.path = repos::local_path(*state_->config, source_id, rel_path);
    init.cache_bytes = state_->config->diff_cache_bytes;
    auto repo = std::make_shared<app::RepoState>(std::move(init));
    state_->repos.insert(slug, repo);
    return repo;
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.io(), std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

 private:
  TempDir dir_;
  runtime::Runtime runtime_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace qm::testing
