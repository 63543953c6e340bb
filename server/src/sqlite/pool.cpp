#include "sqlite/pool.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error_chain.h"
#include "sqlite/sqlite_error.h"

namespace qm::sqlite {

namespace detail {

using Clock = std::chrono::steady_clock;

namespace {

// Whether waiting cannot mend an open failure: a file that is not a database,
// is damaged, or cannot be written or created stays so for the next 30
// seconds, and making start-up wait that long only delays the report (or the
// recreation of a disposable file). Locks, memory and descriptors come back, and
// anything not recognised keeps the full wait.
bool is_lasting(const std::exception_ptr& failure) {
  const SqliteError* s = nullptr;
  base::walk_error_chain(failure, [&](const std::exception& e) {
    s = dynamic_cast<const SqliteError*>(&e);
    return s != nullptr;
  });
  if (!s) return false;
  switch (s->primary_code()) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return true;
    case SQLITE_READONLY:
      // Recovery or a lock held by another process passes; the rest does not.
      return s->code() != SQLITE_READONLY_RECOVERY && s->code() != SQLITE_READONLY_CANTLOCK;
    case SQLITE_CANTOPEN: {
      const int e = s->system_errno();
      return e != EMFILE && e != ENFILE && e != ENOMEM && e != EINTR && e != EAGAIN;
    }
    default:
      return false;
  }
}

// A PoolError whose text ends with the cause's message and that carries the
// cause itself, so that callers can still find the SqliteError in the chain.
[[noreturn]] void throw_pool_error(std::string text, const std::exception_ptr& cause) {
  if (!cause) throw PoolError(text);
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
    std::throw_with_nested(PoolError(text));
  } catch (...) {
    std::throw_with_nested(PoolError(text));
  }
}

}  // namespace

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  PoolCore(std::filesystem::path p, Pool::SetupHook h, PoolOptions o)
      : path(std::move(p)), setup(std::move(h)), options(o) {}

  const std::filesystem::path path;
  const Pool::SetupHook setup;
  const PoolOptions options;

  mutable std::mutex mu;
  // Connections given back, opened or closed, and the pool closed or opened
  // again: for get() and wait_all_closed().
  std::condition_variable cv;
  // Only the end of the Pool: the reaper waits on its own, so the connection
  // given back after every job does not wake it as well.
  std::condition_variable reaper_cv;
  std::deque<Idle> idle;
  // Open, being opened or being closed; checked out or idle. A connection
  // leaves the count only once its close has returned (see retire).
  std::size_t live = 0;
  bool closed = false;
  bool stopping = false;  // the Pool is gone: the reaper ends
  // The failure of the latest open attempt; cleared when one succeeds, so a
  // time-out never quotes a failure that has since passed.
  std::exception_ptr last_error;

  bool expired(const Idle& e, Clock::time_point now) const {
    return now - e.created >= options.max_lifetime || now - e.idle_since >= options.idle_timeout;
  }

  // Closes connections counted in `live` and only then takes them off the
  // count. The order matters: wait_all_closed() lets a rebuild delete and
  // recreate the file, and SQLite's close of the last connection to the old
  // file removes "-wal" and "-shm" by name, which would by then be the new
  // file's. Called without the lock: a close may checkpoint the journal.
  void retire(std::unique_ptr<Connection> conn) {
    conn.reset();
    uncount(1);
  }
  void retire(std::vector<std::unique_ptr<Connection>> conns) {
    const auto n = conns.size();
    conns.clear();
    uncount(n);
  }
  // Only for places whose connections are closed already (or never opened).
  void uncount(std::size_t n) {
    std::lock_guard lk(mu);
    live -= n;
    cv.notify_all();
  }

  // Opens and sets up one connection outside the lock. On failure the error is
  // remembered (and given to `failure` when asked) and nothing is thrown; a
  // connection whose set-up failed is closed before this returns.
  std::unique_ptr<Connection> open_one(std::exception_ptr* failure = nullptr) {
    std::exception_ptr error;
    try {
      auto conn = std::make_unique<Connection>(Connection::open(path));
      if (setup) setup(*conn);
      std::lock_guard lk(mu);
      last_error = nullptr;
      return conn;
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lk(mu);
    last_error = error;
    if (failure) *failure = error;
    return nullptr;
  }

  // The check before hand-out: a connection that cannot run an empty batch is
  // thrown away and another one taken.
  static bool answers(Connection& conn) {
    try {
      conn.exec("");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Called with `mu` held.
  [[noreturn]] void throw_timeout() {
    throw_pool_error("timed out waiting for connection", last_error);
  }

  PooledConnection get() {
    const auto deadline = Clock::now() + options.connection_timeout;
    auto backoff = std::chrono::milliseconds(20);
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) throw PoolClosed();
      if (!idle.empty()) {
        Idle e = std::move(idle.back());
        idle.pop_back();
        lk.unlock();
        if (!expired(e, Clock::now()) && answers(*e.conn)) {
          return PooledConnection(shared_from_this(), std::move(e.conn), e.created);
        }
        retire(std::move(e.conn));
        lk.lock();
        continue;
      }
      if (live < options.max_size) {
        ++live;
        lk.unlock();
        std::exception_ptr failure;
        auto conn = open_one(&failure);
        if (conn) return PooledConnection(shared_from_this(), std::move(conn), Clock::now());
        lk.lock();
        --live;  // open_one left nothing open
        cv.notify_all();
        if (is_lasting(failure)) {
          lk.unlock();
          throw_pool_error("cannot open a connection", failure);
        }
        // A file that cannot be opened now rarely can a moment later; wait a
        // little (or for a connection given back) before trying again.
        if (Clock::now() >= deadline) throw_timeout();
        cv.wait_until(lk, std::min(deadline, Clock::now() + backoff));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        if (closed) throw PoolClosed();
        if (!idle.empty() || live < options.max_size) continue;  // freed at the last moment
        throw_timeout();
      }
    }
  }

  void put_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    {
      std::lock_guard lk(mu);
      auto now = Clock::now();
      if (!closed && now - created < options.max_lifetime) {
        idle.push_back(Idle{std::move(conn), created, now});
        cv.notify_all();
        return;
      }
    }
    retire(std::move(conn));
  }

  // Closes expired idle connections and opens new ones up to the maximum.
  void reap_and_fill() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lk(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (expired(*it, now)) {
          doomed.push_back(std::move(it->conn));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    retire(std::move(doomed));
    fill();
  }

  // Opens connections until `live` reaches the maximum; stops at the first
  // failure, which it gives to `failure` when asked. Gives the number of
  // connections open afterwards.
  std::size_t fill(std::exception_ptr* failure = nullptr) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (closed || live >= options.max_size) return live;
        ++live;
      }
      auto conn = open_one(failure);
      {
        std::lock_guard lk(mu);
        if (conn && !closed) {
          auto now = Clock::now();
          idle.push_back(Idle{std::move(conn), now, now});
          cv.notify_all();
          continue;
        }
      }
      if (conn) {
        retire(std::move(conn));  // the pool closed meanwhile and keeps nothing
      } else {
        uncount(1);  // open_one left nothing open
      }
      std::lock_guard lk(mu);
      return live;
    }
  }

  void close_idle() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& e : idle) doomed.push_back(std::move(e.conn));
      idle.clear();
      cv.notify_all();  // get() waiting for a connection now throws PoolClosed
    }
    retire(std::move(doomed));
  }
};

}  // namespace detail

using detail::Clock;
using detail::is_lasting;
using detail::throw_pool_error;

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolCore> core,
                                   std::unique_ptr<Connection> conn, Clock::time_point created)
    : core_(std::move(core)), conn_(std::move(conn)), created_(created) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    core_ = std::move(other.core_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!conn_ || !core_) return;
  // A job that failed between BEGIN and COMMIT would otherwise park a connection
  // holding the write lock, and every later writer would fail as busy.
  auto core = std::move(core_);
  if (conn_->in_transaction()) {
    try {
      conn_->exec("ROLLBACK");
    } catch (const std::exception&) {
      core->retire(std::move(conn_));  // unusable: close it rather than hand it out again
      return;
    }
  }
  core->put_back(std::move(conn_), created_);
}

Pool::Pool(std::filesystem::path path, SetupHook setup, PoolOptions options)
    : core_(std::make_shared<detail::PoolCore>(std::move(path), std::move(setup), options)) {
  const auto deadline = Clock::now() + options.connection_timeout;
  auto backoff = std::chrono::milliseconds(20);
  for (;;) {
    std::exception_ptr failure;
    if (core_->fill(&failure) >= options.max_size) break;
    if (is_lasting(failure)) {
      core_->close_idle();
      throw_pool_error("cannot open a connection", failure);
    }
    if (Clock::now() >= deadline) {
      core_->close_idle();
      std::lock_guard lk(core_->mu);
      core_->throw_timeout();
    }
    std::this_thread::sleep_for(std::min(
        backoff, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  reaper_ = std::thread([core = core_] {
    // Named, so its wake-ups can be told apart from the jobs' threads.
    ::pthread_setname_np(::pthread_self(), "qm-pool-reaper");
    std::unique_lock lk(core->mu);
    while (!core->stopping) {
      auto next = Clock::now() + core->options.reaper_interval;
      if (core->reaper_cv.wait_until(lk, next, [&] { return core->stopping; })) break;
      lk.unlock();
      core->reap_and_fill();
      lk.lock();
    }
  });
}

Pool::~Pool() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
    core_->reaper_cv.notify_all();
  }
  core_->close_idle();
  if (reaper_.joinable()) reaper_.join();
}

PooledConnection Pool::get() { return core_->get(); }

Pool::State Pool::state() const {
  std::lock_guard lk(core_->mu);
  return State{core_->live, core_->idle.size()};
}

const std::filesystem::path& Pool::path() const { return core_->path; }

void Pool::close() { core_->close_idle(); }

void Pool::reopen() {
  std::lock_guard lk(core_->mu);
  core_->closed = false;
  core_->cv.notify_all();
}

bool Pool::wait_all_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->live == 0; });
}

}  // namespace qm::sqlite
