// GET /api/r/{slug}/definition and /references over real HTTP, on real
// checkouts whose index is filled by real index passes: exact replies, the
// import rules that pick among same-named definitions, the ranking of
// references, special names, the widened scan (with the git runs of a commit
// view counted by a recording git), a worktree's working view, a repository
// whose index is still empty, and the refusals.
#include "api/tree/tree_symbols.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/repo_writes_fixture.h"
#include "index/fts_candidates.h"
#include "index/index_pass.h"
#include "index/tag_scan.h"
#include "store/index_db.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"

namespace qm::api {
namespace {

using testing::GitRepo;

class SymbolsApi : public testing::RepoWritesTest {
 protected:
  // Adds code/<rel> and fills its index as the indexer would.
  void add_indexed(const std::string& rel) {
    ASSERT_EQ(add(rel), rel);
    ASSERT_TRUE(becomes_ready(rel));
    const std::shared_ptr<state::RepoState> repo = repo_of(rel);
    const index::PassRepo pass{repo->id, rel, repo->path};
    const auto settings = index::PassSettings::from(*state()->config);
    index::IndexPassOutcome outcome = index::run_index_pass(
        state()->index_db, *state()->scan_lock, pass, settings, fswatch::FullPass{});
    while (!outcome.failed && outcome.more_pending) {
      outcome = index::run_index_pass(state()->index_db, *state()->scan_lock, pass, settings,
                                      index::ContentPass{});
    }
    ASSERT_FALSE(outcome.failed);
  }

  nlohmann::json get_json(const std::string& target) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // "path:line confidence" of each reference, in reply order.
  std::vector<std::string> reference_list(const std::string& slug, const std::string& query) {
    std::vector<std::string> out;
    const nlohmann::json body = get_json("/api/r/" + slug + "/references?" + query);
    for (const auto& h : body["references"]) {
      out.push_back(fmt::format("{}:{} {}", h["path"].get<std::string>(),
                                h["tag"]["start_line"].get<int>(),
                                h["confidence"].get<std::string>()));
    }
    return out;
  }
  std::string definition_of(const std::string& slug, const std::string& query) {
    const auto body = get_json("/api/r/" + slug + "/definition?" + query);
    const auto& d = body["definition"];
    if (d.is_null()) return fmt::format("null {}", body["truncated"].get<bool>());
    return fmt::format("{}:{} {} {}", d["path"].get<std::string>(), d["tag"]["start_line"].get<int>(),
                       d["confidence"].get<std::string>(), body["truncated"].get<bool>());
  }
};

class LoadConfig : public SymbolsApi {
 protected:
  void SetUp() override {
    GitRepo repo(code() / "demo");
    repo.write("pkg/util.py", "def load_config(path):\n    return path\n");
    repo.write("aaa/early.py", "def load_config():\n    pass\n");
    repo.write("app/main.py", "from pkg.util import load_config\n\nload_config('a')\n");
    repo.write("app/other.py", "import pkg.util as u\n\nu.load_config('b')\nload_config()\n");
    repo.write("app/star.py", "from pkg.util import *\n");
    repo.write("pkg/klass.py",
               "class K:\n    def __init__(self):\n        pass\n\n\nK.__init__(None)\n\n\n"
               "def __x():\n    pass\n\n\n__x()\n");
    repo.write("README.md", "load_config is documented here\n");
    repo.commit_all("fixture");
    add_indexed("demo");
  }
};

TEST_F(LoadConfig, TheImportedDefinitionExactly) {
  const auto reply = call("GET", "/api/r/demo/definition?name=load_config&origin_path=app/main.py");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"definition":{"path":"pkg/util.py","tag":{"name":"load_config","kind":"function","is_definition":true,"start_line":1,"end_line":1,"start_col":4,"end_col":15},"snippet":"def load_config(path):\n    return path","lang":"python","confidence":"resolved"},"truncated":false})");
}

TEST_F(LoadConfig, DefinitionsByOrigin) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      // The index puts the shorter early.py first; nothing ties either to the reader.
      {"name=load_config", "aaa/early.py:1 unresolved false"},
      {"name=load_config&origin_path=app/star.py", "pkg/util.py:1 resolved false"},
      {"name=load_config&origin_path=app/other.py", "aaa/early.py:1 unresolved false"},
      {"name=load_config&origin_path=aaa/early.py", "aaa/early.py:1 same_file false"},
      {"name=load_config&origin_path=README.md", "aaa/early.py:1 unresolved false"},
      {"name=nothing_like_it", "null false"},
      {"name=", "null false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(definition_of("demo", c.query), c.expected);
  }
}

TEST_F(LoadConfig, ReferencesRankedByConfidence) {
  // Within a confidence, the index's order: other.py (two matches) ranks
  // above the shorter early.py (one).
  EXPECT_EQ(reference_list("demo", "name=load_config&origin_path=pkg/util.py"),
            (std::vector<std::string>{"pkg/util.py:1 same_file", "app/main.py:3 resolved",
                                      "app/other.py:3 resolved", "app/other.py:4 unresolved",
                                      "aaa/early.py:1 unresolved"}));
  // A special name's definition is left out; "__x" keeps its definition.
  EXPECT_EQ(reference_list("demo", "name=__init__"),
            (std::vector<std::string>{"pkg/klass.py:6 unresolved"}));
  EXPECT_EQ(reference_list("demo", "name=__x"),
            (std::vector<std::string>{"pkg/klass.py:9 unresolved", "pkg/klass.py:13 unresolved"}));
  const auto empty = get_json("/api/r/demo/references?name=nothing_like_it");
  EXPECT_EQ(empty.dump(), R"({"references":[],"truncated":false})");
}

TEST_F(LoadConfig, RefusedQueries) {
  const auto unknown = call("GET", "/api/r/demo/definition?name=x&kind=Branch");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"detail":"unknown view kind 'Branch'","kind":"bad_request"})");
  for (const char* route : {"definition", "references"}) {
    SCOPED_TRACE(route);
    const auto missing = call("GET", fmt::format("/api/r/demo/{}?origin_path=a.py", route));
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(missing.body.find("Failed to deserialize query string"), std::string::npos)
        << missing.body;
    const auto twice = call("GET", fmt::format("/api/r/demo/{}?name=a&name=b", route));
    EXPECT_EQ(twice.status, 400);
    const auto no_repo = call("GET", fmt::format("/api/r/nope/{}?name=a", route));
    EXPECT_EQ(no_repo.status, 404);
  }
}

TEST_F(SymbolsApi, TheWidenedScanFindsARareName) {
  // "zq" is too short for the trigram tokenizer: no MATCH text, so the view's
  // path order, and the definition is the 80th file.
  GitRepo repo(code() / "many");
  for (int i = 0; i < 100; ++i) {
    repo.write(fmt::format("f{:03}.py", i),
               i == 79 ? "def zq():\n    pass\n" : fmt::format("def other{}():\n    zq()\n", i));
  }
  const std::string commit = repo.commit_all("many");
  add_indexed("many");

  const std::string disk = definition_of("many", "name=zq");
  EXPECT_EQ(disk, "f079.py:1 unresolved false");

  testing::GitRecorder recorder;
  std::string at_commit;
  {
    testing::ScopedPath path(recorder.bin_dir());
    at_commit = definition_of("many", "name=zq&kind=tree&key=" + commit);
  }
  EXPECT_EQ(at_commit, disk);
  std::size_t batches = 0;
  for (const auto& call : recorder.calls()) {
    const auto& a = call.args;
    if (std::find(a.begin(), a.end(), "cat-file") == a.end()) continue;
    EXPECT_EQ(a.back(), "--batch") << "no file is read on its own";
    ++batches;
  }
  EXPECT_EQ(batches, 2u) << "60 files, then the widened scan";

  // References of the same name take the same road and keep "truncated" false.
  EXPECT_EQ(reference_list("many", "name=zq").size(), 100u);
}

// More files than the widened scan takes, and the name's one definition in a
// long file that the index ranks below a hundred short files calling it, with
// a path that sorts after every file lacking the name: the definition is still
// scanned, on the working tree and at a commit, since every file the index
// matches goes before the files it does not.
TEST_F(SymbolsApi, EveryIndexMatchIsScannedBeforeTheFilesLackingTheName) {
  GitRepo repo(code() / "wide");
  for (int i = 0; i < 100; ++i) {
    repo.write(fmt::format("a/use{:03}.c", i),
               fmt::format("int use{}(void) {{ return strbuf_addf(1) + strbuf_addf(2); }}\n", i));
  }
  for (std::size_t i = 0; i < tree::kWideScanFiles; ++i) {
    repo.write(fmt::format("b/f{:04}.c", i), fmt::format("int filler{}(void);\n", i));
  }
  std::string long_file;
  for (int i = 0; i < 200; ++i) long_file += fmt::format("/* line {} of a long preamble */\n", i);
  long_file += "int strbuf_addf(int x)\n{\n\treturn x;\n}\n";
  repo.write("z/def.c", long_file);
  const std::string commit = repo.commit_all("wide");
  add_indexed("wide");

  for (const std::string& view : {std::string(), "&kind=tree&key=" + commit}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(definition_of("wide", "name=strbuf_addf" + view), "z/def.c:201 unresolved true");
    EXPECT_EQ(reference_list("wide", "name=strbuf_addf" + view),
              (std::vector<std::string>{"z/def.c:201 unresolved"}));
  }
}

TEST_F(SymbolsApi, AWorktreeViewScansItsDisk) {
  GitRepo repo(code() / "wt");
  repo.write("lib.py", "def committed():\n    pass\n");
  repo.commit_all("first");
  repo.git("worktree add -q ../wt-side -b side");
  testing::write_file(code() / "wt-side/extra.py", "def only_on_disk():\n    pass\n");
  add_indexed("wt");

  EXPECT_EQ(definition_of("wt", "name=only_on_disk&kind=working&key=wt-side"),
            "extra.py:1 unresolved false");
  EXPECT_EQ(definition_of("wt", "name=only_on_disk"), "null false")
      << "the main checkout has no such file";
}

// The index's text spares the scan the files that cannot hold the name, and
// only while a file's stamp is the one indexed: a file changed since (other
// size, or same size with its modification time put back) is read, and the
// answers are exactly those of a scan that reads every file.
TEST_F(SymbolsApi, TheIndexSparesReadsButNeverChangesAnAnswer) {
  GitRepo repo(code() / "ix");
  repo.write("def.c", "int lookup_entry(int key)\n{\n\treturn key;\n}\n");
  repo.write("use.c", "int lookup_entry(int key);\nint main(void) { return lookup_entry(1); }\n");
  repo.write("upper.c", "int LOOKUP_ENTRY(void);\n");
  repo.write("same_size.c", "int unrelated_function_one(void);\n");
  repo.write("grown.c", "int unrelated_function_two(void);\n");
  repo.write("lacks.c", "int unrelated_function_six(void);\n");
  repo.write("lib/util.py", "def lookup_entry():\n    pass\n");
  repo.commit_all("fixture");
  add_indexed("ix");
  const std::shared_ptr<state::RepoState> state_of_repo = repo_of("ix");

  // Changed after the pass, each now holding the name.
  struct stat before {};
  const std::filesystem::path same_size = repo.path() / "same_size.c";
  ASSERT_EQ(::stat(same_size.c_str(), &before), 0);
  std::string text = "int lookup_entry_two(void);";
  text.resize(static_cast<std::size_t>(before.st_size) - 1, ' ');
  text += '\n';
  repo.write("same_size.c", text);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, same_size.c_str(), times, 0), 0);
  repo.write("grown.c", "int lookup_entry(int key);\nint grown(void) { return lookup_entry(2); }\n");

  const std::optional<index::tags::IndexedAbsence> absent =
      index::indexed_absence(*state(), state_of_repo->id, "lookup_entry");
  ASSERT_TRUE(absent);
  std::vector<std::string> listed;
  for (const auto& [path, stamp] : *absent) listed.push_back(path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"grown.c", "lacks.c", "same_size.c"}));
  const std::vector<std::string> kept = {"def.c", "grown.c", "lacks.c", "same_size.c", "upper.c", "use.c"};
  std::vector<std::optional<index::tags::FileStamp>> stamps;
  const std::vector<std::size_t> to_read = index::tags::candidates_to_read(
      kept, index::tags::ScanSource::disk(repo.path()), "lookup_entry", &*absent, stamps);
  EXPECT_EQ(to_read, (std::vector<std::size_t>{0, 1, 3, 4, 5})) << "only lacks.c is spared";
  EXPECT_FALSE(index::indexed_absence(*state(), state_of_repo->id, "lo"))
      << "no trigram to look up";

  const std::vector<std::string> queries = {
      "name=lookup_entry",           "name=lookup_entry&origin_path=use.c",
      "name=lookup_entry_two",       "name=LOOKUP_ENTRY",
      "name=unrelated_function_six", "name=nothing_like_it",
      "name=lo",
  };
  auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& q : queries) {
      out.push_back(call("GET", "/api/r/ix/definition?" + q).body);
      out.push_back(call("GET", "/api/r/ix/references?" + q).body);
    }
    return out;
  };
  const std::vector<std::string> with_index = answers();
  EXPECT_NE(with_index[1].find(R"("path":"grown.c")"), std::string::npos) << with_index[1];
  EXPECT_NE(with_index[4].find(R"({"definition":{"path":"same_size.c")"), std::string::npos)
      << with_index[4];
  {
    // The index can no longer vouch for any file: every candidate is read.
    sqlite::PooledConnection conn = store::index_conn(state()->index_db);
    conn->execute("UPDATE repo_file SET indexed = 0");
  }
  EXPECT_EQ(index::indexed_absence(*state(), state_of_repo->id, "lookup_entry")->size(), 0u);
  EXPECT_EQ(answers(), with_index);
}

// One evaluation of the name for the order and the files lacking it gives what
// the two statements give apart: names whose two texts agree, names where they
// differ (a space, so the rank matches the words apart), names too short for
// either, a name only a path holds, and another repository's files kept out.
TEST_F(SymbolsApi, OneEvaluationOrdersAndSparesAsTheTwoStatements) {
  GitRepo other(code() / "other");
  other.write("entry_lookup.c", "int lookup_entry(void);\n");
  other.commit_all("other");
  add_indexed("other");
  GitRepo repo(code() / "both");
  repo.write("a_def.c", "int lookup_entry(int key)\n{\n\treturn key;\n}\n");
  repo.write("b_use.c", "int lookup_entry(int key);\nint f(void) { return lookup_entry(1) + lookup_entry(2); }\n");
  repo.write("c_upper.c", "int LOOKUP_ENTRY(void);\n");
  repo.write("d_lacks.c", "int unrelated(void);\n");
  repo.write("lookup_entry/e.c", "int e(void);\n");
  repo.write("f_words.py", "# lookup the entry\ndef lookup(entry):\n    pass\n");
  repo.write("g_quote.c", "char *q = \"say \\\"hi\\\"\";\n");
  repo.write("h_bin.c", std::string("lookup_entry\0binary", 19));
  repo.write("i_empty.c", "");
  repo.commit_all("fixture");
  add_indexed("both");
  const std::int64_t id = repo_of("both")->id;
  // The view's own order, backwards, so the rank visibly moves paths.
  const std::vector<std::string> view = {"lookup_entry/e.c", "i_empty.c", "h_bin.c", "g_quote.c",
                                         "f_words.py",       "d_lacks.c", "c_upper.c",
                                         "b_use.c",          "a_def.c"};
  auto listed = [](const std::optional<index::tags::IndexedAbsence>& absent) {
    std::vector<std::string> out;
    if (!absent) return std::vector<std::string>{"(none)"};
    for (const auto& [path, stamp] : *absent) {
      out.push_back(fmt::format("{} {} {} {}", path, stamp.size, stamp.mtime_ns, stamp.ctime_ns));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const char* name : {"lookup_entry", "LOOKUP_ENTRY", "lookup entry", "lo", "nothing_here",
                           "say \"hi\"", "e.c", "unrelated"}) {
    SCOPED_TRACE(name);
    const index::NameCandidates one = index::name_candidates(*state(), id, name, view, true);
    EXPECT_EQ(one.paths, index::fts_candidate_paths(*state(), id, name, view));
    EXPECT_EQ(listed(one.absent), listed(index::indexed_absence(*state(), id, name)));
    const index::NameCandidates no_absent = index::name_candidates(*state(), id, name, view, false);
    EXPECT_EQ(no_absent.paths, one.paths);
    EXPECT_FALSE(no_absent.absent);
  }
  // The rank did move something, and the lacking files were found.
  const index::NameCandidates found = index::name_candidates(*state(), id, "lookup_entry", view, true);
  EXPECT_NE(found.paths, view);
  EXPECT_EQ(found.paths.front(), "lookup_entry/e.c") << "the path column weighs most";
  ASSERT_TRUE(found.absent);
  EXPECT_TRUE(found.absent->contains("d_lacks.c"));
  EXPECT_TRUE(found.absent->contains("i_empty.c"));
  EXPECT_FALSE(found.absent->contains("h_bin.c")) << "no text indexed: the scan reads it";
  EXPECT_FALSE(found.absent->contains("entry_lookup.c")) << "another repository's file";
}

TEST_F(SymbolsApi, AnEmptyIndexListsNoFiles) {
  GitRepo repo(code() / "fresh");
  repo.write("a.py", "def here():\n    pass\n");
  repo.commit_all("first");
  ASSERT_EQ(add("fresh"), "fresh");
  ASSERT_TRUE(becomes_ready("fresh"));
  EXPECT_EQ(call("GET", "/api/r/fresh/definition?name=here").body,
            R"({"definition":null,"truncated":false})");
  EXPECT_EQ(call("GET", "/api/r/fresh/references?name=here").body,
            R"({"references":[],"truncated":false})");
}

}  // namespace
}  // namespace qm::api
