#pragma once
// Pool: at most `max_size` connections to one database file, shared by every
// blocking job. A job takes a PooledConnection and gives it back by dropping it.
//
// Every new connection runs the set-up hook (the pragmas of db/settings.h)
// before it is handed out; a connection whose hook fails is closed and the
// failure is remembered as the pool's last error until a connection opens
// again. Opening is retried while the failure may pass (a locked file, a
// process out of descriptors); when no connection can be had within
// `connection_timeout` the caller gets PoolError
// "timed out waiting for connection[: <last error>]". A failure that waiting
// cannot mend (not a database, corrupt, read-only, cannot be created) ends the
// wait at once with PoolError "cannot open a connection: <error>". Either error
// carries the recorded failure (usually a SqliteError) as its nested cause, so
// the chain tells a damaged file from a busy one.
//
// Thread-safe. A PooledConnection may outlive its Pool: dropping the pool stops
// it (idle connections close at once) and connections still checked out close
// when they are given back.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "sqlite/connection.h"

namespace qm::sqlite {

struct PoolOptions {
  std::size_t max_size = 8;
  std::chrono::milliseconds connection_timeout{30000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  // How often expired idle connections are closed and the pool filled up again.
  std::chrono::milliseconds reaper_interval{30000};
};

class PoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by Pool::get on a pool that was closed (see Pool::close) or dropped.
class PoolClosed : public PoolError {
 public:
  PoolClosed() : PoolError("the connection pool is closed") {}
};

namespace detail {
struct PoolCore;
}

class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  // Gives the connection back; one left inside a transaction is rolled back first.
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend struct detail::PoolCore;
  PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created);
  void give_back();

  std::shared_ptr<detail::PoolCore> core_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool {
 public:
  using SetupHook = std::function<void(Connection&)>;

  // Opens `max_size` connections at once; throws PoolError when they cannot all
  // be opened within `connection_timeout`, or at the first lasting failure.
  Pool(std::filesystem::path path, SetupHook setup, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits up to `connection_timeout` for a connection. Throws PoolError on
  // time-out or a lasting open failure, and PoolClosed on a closed pool.
  PooledConnection get();

  struct State {
    std::size_t connections = 0;  // open, checked out or idle
    std::size_t idle = 0;
  };
  State state() const;
  const std::filesystem::path& path() const;

  // For replacing the database file underneath: stop opening connections, close
  // the idle ones, close every connection given back from now on, and make
  // get() throw PoolClosed. reopen() undoes it.
  void close();
  void reopen();
  // Waits until no connection of this pool is open; false when `timeout` passed first.
  // A connection counts as open until its close has returned, so once this is
  // true nothing of the pool touches the file or its "-wal" and "-shm" again.
  bool wait_all_closed(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::PoolCore> core_;
  std::thread reaper_;
};

}  // namespace qm::sqlite
