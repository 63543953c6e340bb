/*
 * Checks how a configuration turns into paths: the code root as shown to a user, the folder of a
 * repository by source, and the translation of a given absolute path to one this process can use.
 * The configurations come from two builders, one for native mode and one for container mode, where
 * a host code root may or may not be set. The expected values are plain strings and paths, and the
 * tests create no folders for them.
 */
#include "repos/paths.h"

#include <gtest/gtest.h>

namespace qm::repos {
namespace {

Config native_config(std::string code_root) {
  Config c;
  c.native = true;
  c.code_root = std::move(code_root);
  c.remote_cache_root = "/data/remotes";
  return c;
}

// The code root is fixed at /code; the argument is the same folder as the host sees it, and
// std::nullopt leaves that field unset.
Config container_config(std::optional<std::string> host_code_root) {
  Config c;
  c.native = false;
  c.code_root = "/code";
  if (host_code_root) c.host_code_root = *host_code_root;
  c.remote_cache_root = "/data/remotes";
  return c;
}

TEST(DisplayCodeRoot, Table) {
  struct Case {
    Config config;
    std::string shown;
  };
  // "~" replaces /Users/ or /home/ plus one name: /home/me/src/repos loses /home/me and shows
  // ~/src/repos. The name may be empty, but the slash must be there, so /Users/ becomes "~" while
  // /Users stays.
  const Case cases[] = {
      {native_config("/Users/me/Code"), "~/Code"},
      {native_config("/home/me/src/repos"), "~/src/repos"},
      {native_config("/home/me"), "~"},
      {native_config("/Users/me"), "~"},
      {native_config("/Users/"), "~"},
      {native_config("/home/"), "~"},
      {native_config("/Users"), "/Users"},
      {native_config("/opt/code"), "/opt/code"},
      {native_config("/srv/code"), "/srv/code"},
      {native_config("/Users/me/caf\xFF"), "~/caf\xEF\xBF\xBD"},    // ill-formed bytes replaced
      {container_config(std::string("/Users/me/Code")), "~/Code"},  // the host path, not /code
      {container_config(std::nullopt), "/code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_code_root(c.config), c.shown) << c.config.code_root;
  }
}

TEST(LocalPath, SourceOneIsTheCodeRootOthersTheRemoteCache) {
  const Config c = native_config("/Users/me/Code");
  EXPECT_EQ(local_path(c, 1, "team/api"), std::filesystem::path("/Users/me/Code/team/api"));
  EXPECT_EQ(local_path(c, 7, "team/api"), std::filesystem::path("/data/remotes/source-7/team/api"));
  // The id is appended to "source-" with its sign, hence the double dash.
  EXPECT_EQ(local_path(c, -3, "x"), std::filesystem::path("/data/remotes/source--3/x"));
  // Joining an empty path adds a trailing slash, and path equality tells /Code/ from /Code.
  EXPECT_EQ(local_path(c, 1, ""), std::filesystem::path("/Users/me/Code/"));
}

TEST(ToLocalPath, Table) {
  using P = std::optional<std::filesystem::path>;
  struct Case {
    Config config;
    std::string path;
    P local;
  };
  const Config native = native_config("/Users/me/Code");
  const Config host = container_config(std::string("/Users/me/Code"));
  const Config bare = container_config(std::nullopt);
  // In the host rows the part after the host code root is joined to /code, so the host root itself
  // gives "/code/" with an empty remainder. A path already under /code comes back unchanged,
  // without that slash.
  const Case cases[] = {
      // native mode, no host code root: every absolute path
      {native, "/Users/me/elsewhere/repo", P("/Users/me/elsewhere/repo")},
      {native, "/Users/me/Code/api", P("/Users/me/Code/api")},
      {native, "relative/repo", std::nullopt},
      {native, "", std::nullopt},
      // container mode with a host code root
      {host, "/Users/me/Code/api", P("/code/api")},
      {host, "/Users/me/Code", P("/code/")},
      {host, "/code/api", P("/code/api")},
      {host, "/code", P("/code")},
      {host, "/Users/me/Other/api", std::nullopt},
      {host, "/Users/me/Codex/api", std::nullopt},  // whole components only
      {host, "/codex/api", std::nullopt},
      {host, "api", std::nullopt},
      // container mode without a host code root: only paths under the code root
      {bare, "/code/team/api", P("/code/team/api")},
      {bare, "/Users/me/Code/api", std::nullopt},
      {bare, "/tmp/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_local_path(c.config, c.path), c.local) << c.path;
}

}  // namespace
}  // namespace qm::repos
