/*
 * Sets up an SSH host on loopback inside a temporary folder: two sshd processes, a listener that
 * stays silent, keys, client aliases and a tree of git repositories. The order in the constructor
 * matters, since the servers need the keys and the client configuration needs the ports. Wrapper
 * scripts for ssh and rsync go to the front of this process's PATH, so programs started from here
 * by name pass through them and leave their traces in files the harness reads. PATH and the stall
 * variable are process-wide, and the destructor restores the one and clears the other.
 */
#include "support/sshd_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/git_fixture.h"
#include "support/wait.h"

namespace qm::testing {

namespace fs = std::filesystem;

namespace {

// Turns a failed set-up command into an exception that carries its output, so the harness never
// goes on with a half-made fixture.
void must(const CommandResult& r, const std::string& what) {
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.out);
}

// Gives the file mode 0755. The execute bits matter because these scripts are started by path or
// found through PATH.
void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  throw std::runtime_error("no passwd entry for this user");
}

// True when a connection to the port gets an SSH banner.
bool banner_at(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Limits each read to two seconds, so a peer that accepts and then says nothing cannot hang the
  // caller's polling.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[256];
    // The banner may arrive in pieces, so reading goes on to the first newline, the end of the
    // stream, an error or the timeout.
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.rfind("SSH-2.0-", 0) == 0;
}

// Whether `pid` (our child) has ended; reaps it if so.
bool child_ended(pid_t pid) {
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once, when it is reaped. A later call gets -1
  // and would answer false, so the caller has to remember a true answer.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stop_child(pid_t pid) {
  // kill() with 0 or a negative pid addresses whole groups of processes, so a server that was
  // never started must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // Only an interrupted wait is repeated; any other error, such as no such child, ends the loop.
  // There is no time limit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool sshd_installed() { return ::access(kSshdBinary, X_OK) == 0; }

SshdHarness::SshdHarness() {
  if (!sshd_installed()) throw std::runtime_error(kSshdMissing);
  const fs::path dir = tmp_.path();
  fs::create_directories(dir / "bin");
  fs::create_directories(scratch());
  // sshd, run as root, wants its privilege-separation folder.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  // Both servers present host_key. client_key is the one they accept, as its public half becomes
  // authorized_keys below. wrong_key stands in as a refused client key and as a false host key.
  for (const char* key : {"host_key", "client_key", "wrong_key"}) {
    must(run_shell("ssh-keygen -q -t ed25519 -N '' -C qm-harness -f " +
                   shell_quote((dir / key).string())),
         "ssh-keygen");
  }
  fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");

  // The second server runs every command through this script, which reads
  // the mode the client alias sends.
  fs::create_directories(dir / "norsync-bin");
  // In norsync mode these four links are the whole PATH, so a command that looks up rsync there
  // does not find it.
  for (const char* tool : {"sh", "tar", "cat", "ls"}) {
    fs::create_symlink(fs::path("/bin") / tool, dir / "norsync-bin" / tool);
  }
  // sshd puts the command the client asked for in SSH_ORIGINAL_COMMAND. In greet mode a line is
  // printed to standard output ahead of the command's own output, as a chatty login script would
  // do; without a known mode the command runs unchanged.
  write_script(dir / "forced.sh",
               "#!/bin/sh\n"
               "case \"$QM_HARNESS_MODE\" in\n"
               "  norsync) PATH=" +
                   shell_quote((dir / "norsync-bin").string()) +
                   "; export PATH ;;\n"
                   "  greet) echo 'Welcome to the harness host' ;;\n"
                   "esac\n"
                   "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");

  main_ = start_sshd("main", "");
  // sshd drops client variables that AcceptEnv does not name, so without it the script would never
  // see the mode.
  forced_ = start_sshd(
      "forced", "AcceptEnv QM_HARNESS_MODE\nForceCommand " + (dir / "forced.sh").string() + "\n");

  // Nothing here accepts on this socket. The kernel still completes connections into the backlog,
  // so a client connects and then waits for a banner that does not come. The socket stays open
  // from bind on, so port 0 can be used and read back without a race.
  mute_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (mute_fd_ < 0 || ::bind(mute_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(mute_fd_, 16) != 0 ||
      ::getsockname(mute_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no mute listener");
  }
  mute_port_ = ntohs(addr.sin_port);

  write_client_side();
  make_repositories();
}

SshdHarness::~SshdHarness() {
  // Clears the stall first. saved_path_ is empty until write_client_side() has changed PATH, so an
  // untouched PATH is not overwritten.
  release_rsync_stall();
  if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
  stop_child(main_.pid);
  stop_child(forced_.pid);
  if (mute_fd_ >= 0) ::close(mute_fd_);
}

SshdHarness::Server SshdHarness::start_sshd(const std::string& name,
                                            const std::string& extra_config) {
  const fs::path dir = tmp_.path();
  const fs::path config = dir / (name + "_sshd_config");
  const fs::path log = dir / (name + "_sshd.log");
  // The claim moves into the returned Server, which keeps the port locked for as long as that
  // record lives.
  auto claim = std::make_shared<ReservedPort>();
  const std::uint16_t port = claim->port();
  // sshd takes the first value it meets for most keywords, so `extra_config`, coming last, can add
  // settings but not override these. StrictModes is off so that the ownership and modes of the
  // folders above authorized_keys do not make sshd refuse the key. prohibit-password still lets
  // root log in with a key when the tests run as root.
  write_file(config,
             "ListenAddress 127.0.0.1\n"
             "Port " +
                 std::to_string(port) +
                 "\n"
                 "HostKey " +
                 (dir / "host_key").string() +
                 "\n"
                 "PidFile " +
                 (dir / (name + "_sshd.pid")).string() +
                 "\n"
                 "AuthorizedKeysFile " +
                 (dir / "authorized_keys").string() +
                 "\n"
                 "StrictModes no\n"
                 "UsePAM no\n"
                 "PasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\n"
                 "PubkeyAuthentication yes\n"
                 "PermitRootLogin prohibit-password\n"
                 "PrintMotd no\n"
                 // bash skips the user's ~/.bashrc when it is not the first
                 // shell level: the harness host runs its commands in a plain
                 // shell, whatever this machine's user runs at login.
                 "SetEnv SHLVL=1\n" +
                 extra_config);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The log is standard output and error of the child, and -e below makes sshd write its
    // messages there, where the parent polls for them. -D keeps sshd in the foreground, so the
    // forked pid remains the one to signal and reap.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(kSshdBinary, kSshdBinary, "-D", "-e", "-f", config.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Set when sshd has exited. That ends the polling at once instead of using up the patience, and
  // it records that the pid is already reaped and must not be signalled again.
  bool ended = false;
  const bool ready = eventually([&] {
    if (child_ended(pid)) {
      ended = true;
      return true;
    }
    // Its own log line first: a banner alone could come from a program that
    // follows no claim.
    return read_file(log).find("Server listening on 127.0.0.1 port " + std::to_string(port) +
                               ".") != std::string::npos &&
           banner_at(port);
  });
  if (ready && !ended) return Server{pid, port, std::move(claim)};
  // The port is ours alone, so sshd failing to serve it is a fault to see,
  // not a collision to retry.
  if (!ended) stop_child(pid);
  throw std::runtime_error("sshd did not start: " + read_file(log));
}

// Needs both servers and the mute listener to be up, since their ports are written into the
// aliases. From here on PATH leads to the wrappers.
void SshdHarness::write_client_side() {
  const fs::path dir = tmp_.path();
  const std::string host_key = trimmed(read_file(dir / "host_key.pub"));
  const std::string other_key = trimmed(read_file(dir / "wrong_key.pub"));
  auto key_body = [](const std::string& pub) {  // "ssh-ed25519 AAAA..." without the comment
    return pub.substr(0, pub.rfind(' '));
  };
  // The entries are under the HostKeyAlias name, so one line serves every port; without the alias
  // ssh would look up the address together with its port.
  write_file(dir / "known_hosts", "qm-sshd " + key_body(host_key) + "\n");
  write_file(dir / "known_hosts_bad", "qm-sshd " + key_body(other_key) + "\n");
  // An empty file makes the host unknown, and StrictHostKeyChecking yes then refuses the
  // connection instead of asking.
  write_file(dir / "known_hosts_new", "");

  const std::string user = user_name();
  // Builds one Host block that is cut off from the user's own set-up: no agent, no other
  // identities and no global known hosts. Otherwise a key of the user could let a login succeed
  // that is meant to fail.
  auto alias = [&](const std::string& name, std::uint16_t port, const std::string& identity,
                   const std::string& known_hosts, const std::string& extra) {
    return "Host " + name +
           "\n"
           "  HostName 127.0.0.1\n"
           "  Port " +
           std::to_string(port) +
           "\n"
           "  User " +
           user +
           "\n"
           "  IdentityFile " +
           (dir / identity).string() +
           "\n"
           "  IdentitiesOnly yes\n"
           "  IdentityAgent none\n"
           "  HostKeyAlias qm-sshd\n"
           "  UserKnownHostsFile " +
           (dir / known_hosts).string() +
           "\n"
           "  GlobalKnownHostsFile /dev/null\n"
           "  StrictHostKeyChecking yes\n"
           "  PasswordAuthentication no\n"
           "  KbdInteractiveAuthentication no\n"
           "  LogLevel ERROR\n" +
           extra;
  };
  // qm-ok is the working case. badkey and newkey change only the known hosts, noauth only the
  // client key, and down and mute only the port. norsync and greet go to the second server and
  // send it a mode.
  write_file(dir / "ssh_config",
             alias("qm-ok", main_.port, "client_key", "known_hosts", "") +
                 alias("qm-badkey", main_.port, "client_key", "known_hosts_bad", "") +
                 alias("qm-newkey", main_.port, "client_key", "known_hosts_new", "") +
                 alias("qm-noauth", main_.port, "wrong_key", "known_hosts", "") +
                 alias("qm-down", down_.port(), "client_key", "known_hosts", "") +
                 alias("qm-mute", mute_port_, "client_key", "known_hosts", "") +
                 alias("qm-norsync", forced_.port, "client_key", "known_hosts",
                       "  SetEnv QM_HARNESS_MODE=norsync\n") +
                 alias("qm-greet", forced_.port, "client_key", "known_hosts",
                       "  SetEnv QM_HARNESS_MODE=greet\n"));

  // With the stall variable set, an ssh call carrying "rsync --server" writes its pid and then
  // becomes sleep through exec, so the pid in the file is that of the sleeping process. Other
  // calls go on to the real ssh. The absolute path keeps the wrapper from finding itself through
  // PATH, and -F leaves the user's and the system's ssh configuration unread.
  write_script(dir / "bin" / "ssh",
               "#!/bin/sh\n"
               "if [ -n \"$QM_HARNESS_STALL\" ]; then\n"
               "  case \" $* \" in *\" rsync --server \"*)\n"
               "    echo $$ > \"$QM_HARNESS_STALL\"; exec sleep 3600 ;;\n"
               "  esac\n"
               "fi\n"
               "exec /usr/bin/ssh -F " +
                   shell_quote((dir / "ssh_config").string()) + " \"$@\"\n");
  // Appends one line for each run, its arguments joined by spaces, before handing over to the real
  // rsync; rsync_runs() reads these lines back.
  write_script(dir / "bin" / "rsync",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> " +
                   shell_quote((dir / "rsync.log").string()) +
                   "\n"
                   "exec /usr/bin/rsync \"$@\"\n");
  const char* path = std::getenv("PATH");
  saved_path_ = path ? path : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "bin").string() + ":" + saved_path_).c_str(), 1);
}

void SshdHarness::make_repositories() {
  const fs::path dir = tmp_.path();
  // The space and the apostrophe are deliberate parts of the name: a path below this root breaks
  // in a shell unless it is quoted.
  remote_root_ = dir / "remote root's";

  GitRepo api(remote_root_ / "team/api");
  api.write("README.md", "# api\n");
  api.write("src/main.c", "int main(void) { return 0; }\n");
  api.commit_all("first");
  api.write("src/lib.c", "int lib(void) { return 1; }\n");
  api.commit_all("second");
  // A linked worktree has a .git file pointing back into team/api, where the other repositories
  // have a .git folder.
  api.git("worktree add -q " + shell_quote((remote_root_ / "worktree").string()) + " -b side");

  GitRepo a(remote_root_ / "a");
  // Keeps the outer repository from listing b, a repository of its own made inside it next.
  a.write(".gitignore", "b/\n");
  a.write("a.txt", "a\n");
  a.commit_all("a");
  GitRepo b(remote_root_ / "a/b");
  b.write("b.txt", "b\n");
  b.commit_all("b");

  GitRepo outside(dir / "outside/repo");
  outside.write("secret.txt", "outside the root\n");
  outside.commit_all("outside");
  // A path below the root whose target lies outside it.
  fs::create_symlink(dir / "outside/repo", remote_root_ / "escape");

  GitRepo quoted(remote_root_ / "it's/repo");
  quoted.write("q.txt", "quoted\n");
  quoted.commit_all("quoted");

  GitRepo hostile(remote_root_ / "hostile");
  hostile.write("h.txt", "one\n");
  hostile.commit_all("hostile");
  // Hooks and configured programs are installed after the commit, which would otherwise run
  // pre-commit and leave a marker from the set-up itself.
  hostile.write("h.txt", "two\n");  // an uncommitted change for status and diff to look at
  const std::string marker = shell_quote(hostile_marker().string());
  // Each hook appends its own path to the marker file, so the marker tells not only that something
  // ran but which one.
  const std::string hook = "#!/bin/sh\necho \"$0\" >> " + marker + "\n";
  for (const char* name : {"pre-commit", "post-checkout", "post-index-change",
                           "reference-transaction", "fsmonitor-watchman"}) {
    write_script(remote_root_ / "hostile/.git/hooks" / name, hook);
  }
  write_script(dir / "hostile-program", hook);
  const std::string program = shell_quote((dir / "hostile-program").string());
  // git starts these programs by itself: fsmonitor when it refreshes the index, diff.external for
  // a diff, and the pager for paged output.
  hostile.git("config core.fsmonitor " + program);
  hostile.git("config diff.external " + program);
  hostile.git("config core.pager " + program);
  hostile.git("config remote.origin.url https://example.com/hostile.git");
  hostile.git("config branch.main.remote origin");
  write_file(remote_root_ / "hostile/.git/config.worktree", "[core]\n\tsparseCheckout = true\n");

  make_deep_repositories();
  // mknod needs root to make a device, so this repository exists only in a run as root.
  if (::geteuid() == 0) make_special_files();

  GitRepo borrowing(remote_root_ / "borrowing");
  borrowing.write("x.txt", "x\n");
  borrowing.commit_all("borrowing");
  // Each line of this file names another object store that git searches too, here that of the
  // repository outside the root.
  write_file(remote_root_ / "borrowing/.git/objects/info/alternates",
             (dir / "outside/repo/.git/objects").string() + "\n");

  GitRepo outer(remote_root_ / "outer");
  outer.write("o.txt", "o\n");
  outer.commit_all("outer");
  GitRepo sub(remote_root_ / "inner-real/sub");
  sub.write("s.txt", "s\n");
  sub.commit_all("sub");
  // Makes one repository reachable by two paths, inner-real/sub and outer/inner/sub. Unlike
  // "escape", this link stays below the root.
  fs::create_symlink(remote_root_ / "inner-real", remote_root_ / "outer/inner");
}

void SshdHarness::make_deep_repositories() {
  const fs::path dir = tmp_.path();
  // git runs a filter's "clean" program through the shell; it must pass the
  // content on for git to go on working.
  const std::string evil = shell_quote("touch " + shell_quote(hostile_marker().string()) + "; cat");
  // Each driver's file is committed, then given another modification time with
  // the same content: git must read it through the filter to learn that it is
  // unchanged, and with optional locks off it never records that it did.
  auto touch_later = [](const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
  };

  GitRepo sub_source(dir / "sub-source");
  // Names a filter that no configuration defines yet. git passes content through unchanged in that
  // case, so the commit and the clone below run nothing.
  sub_source.write(".gitattributes", "*.txt filter=evil\n");
  sub_source.write("s.txt", "s\n");
  sub_source.commit_all("sub");
  GitRepo nested(remote_root_ / "nested");
  nested.write("n.txt", "n\n");
  nested.commit_all("nested");
  // git refuses by default to clone a submodule over the file transport, so it is allowed for this
  // one command.
  nested.git("-c protocol.file.allow=always submodule add -q " +
             shell_quote(sub_source.path().string()) + " sub");
  nested.commit_all("sub");
  // A submodule's configuration lives under the outer .git/modules. The filter is set after the
  // last commit, so that the set-up does not trigger it and create the marker.
  nested.git("config --file .git/modules/sub/config filter.evil.clean " + evil);
  touch_later(nested.path() / "sub/s.txt");

  GitRepo inner(remote_root_ / "nested/a/b");
  inner.write(".gitattributes", "*.txt filter=evil\n");
  inner.write("b.txt", "b\n");
  inner.write("c.txt", "one\n");
  inner.commit_all("b");
  inner.git("config filter.evil.clean " + evil);
  touch_later(inner.path() / "b.txt");
  inner.write("c.txt", "one\ntwo\n");  // a change whose diff git reads through the filter

  // A nested git directory whose refs and objects are those of a repository
  // outside the root (on this machine, where the copy lands too).
  GitRepo common(remote_root_ / "common-link");
  common.write("l.txt", "l\n");
  common.commit_all("common");
  const fs::path borrower = remote_root_ / "common-link/c/.git";
  fs::create_directories(borrower);
  // HEAD belongs to this folder, but the branch it names is looked up through commondir, in the
  // outside repository.
  write_file(borrower / "HEAD", "ref: refs/heads/main\n");
  write_file(borrower / "commondir", (dir / "outside/repo/.git").string() + "\n");
  write_file(remote_root_ / "common-link/c/c.txt", "c\n");
}

void SshdHarness::make_special_files() {
  const fs::path root = remote_root_ / "specials";
  GitRepo specials(root);
  specials.write("s.txt", "s\n");
  specials.write("tool", "#!/bin/sh\n");
  specials.commit_all("specials");
  // A submodule whose ".git" is a folder, inside a folder the host lists as
  // root and its owner could only enter (0300); its filter runs wherever git
  // reads t.txt, which is newer than its index entry.
  GitRepo sub(root / "hid/sub");
  sub.write(".gitattributes", "*.txt filter=evil\n");
  sub.write("t.txt", "t\n");
  sub.commit_all("sub");
  // Adding a folder that is itself a repository with a commit records just that commit's id, and
  // no .gitmodules is written.
  specials.git("add hid/sub");
  specials.commit_all("hid/sub");
  // Last: git reading the outer repository reads the submodule too.
  sub.git("config filter.evil.clean " +
          shell_quote("touch " + shell_quote(hostile_marker().string()) + "; cat"));
  fs::last_write_time(sub.path() / "t.txt",
                      fs::last_write_time(sub.path() / "t.txt") + std::chrono::hours(1));
  // Done after the git commands that go through this folder. Mode 0300 allows entering it by a
  // known name but not listing it, except for root.
  fs::permissions(root / "hid", fs::perms::owner_write | fs::perms::owner_exec);

  // Opening a FIFO for reading blocks until a writer comes, so a program that opens every ref
  // without looking at its type would hang. The same holds for the index below, so the set-up runs
  // its git commands in this repository before this point.
  must(run_shell("mkfifo " + shell_quote((root / ".git/refs/heads/pipe").string())), "mkfifo");
  // mkfifo fails on a path that exists, so the real index has to go first.
  fs::remove(root / ".git/index");
  must(run_shell("mkfifo " + shell_quote((root / ".git/index").string())), "mkfifo");
  must(run_shell("mknod " + shell_quote((root / "null-device").string()) + " c 1 3"), "mknod");
  // 04755 is set-user-ID plus rwxr-xr-x; 03777 below is set-group-ID (02000) and sticky (01000)
  // plus access for everyone.
  fs::permissions(root / "tool", static_cast<fs::perms>(04755));
  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", static_cast<fs::perms>(03777));
}

// Gives the runs since the last clear_rsync_runs(), oldest first, each as its arguments joined by
// spaces.
std::vector<std::string> SshdHarness::rsync_runs() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(tmp_ / "rsync.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void SshdHarness::clear_rsync_runs() const {
  // With an error code, removing a log that is not there passes quietly. The wrapper creates it
  // again on its next run.
  std::error_code ec;
  fs::remove(tmp_ / "rsync.log", ec);
}

// Acts on processes started after this call that inherit the environment. `file` receives the pid
// of the stalled ssh, so its appearance shows that the transfer has reached that point.
void SshdHarness::stall_rsync(const fs::path& file) const {
  ::setenv("QM_HARNESS_STALL", file.c_str(), 1);
}

// Later ssh calls run normally again; a wrapper that is already asleep is not woken.
void SshdHarness::release_rsync_stall() const { ::unsetenv("QM_HARNESS_STALL"); }

}  // namespace qm::testing
