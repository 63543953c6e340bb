#include "support/hostile_commits.h"

#include <fmt/format.h>

#include <sstream>

#include "base/utf8.h"
#include "base/whitespace.h"

namespace qm::testing {
namespace {

// Every byte 0x01-0x1F in order, so U+001E stands right before U+001F.
std::string control_bytes() {
  std::string out;
  for (int c = 1; c < 0x20; ++c) out.push_back(static_cast<char>(c));
  return out;
}

// Writes `bytes` as an object of `type`; its id.
std::string write_object(const GitRepo& repo, const std::string& type, const std::string& bytes) {
  write_file(repo.path() / ".git" / "hostile-object", bytes);
  return repo.git("hash-object -t " + type + " -w .git/hostile-object");
}

// `base`'s tree with hostile.txt holding `content`.
std::string tree_with(const GitRepo& repo, const std::string& base, const std::string& content) {
  const std::string blob = write_object(repo, "blob", content);
  std::string listing;
  std::istringstream entries(repo.git("ls-tree " + base));
  for (std::string line; std::getline(entries, line);) {
    if (!line.ends_with("\thostile.txt")) listing += line + "\n";
  }
  listing += "100644 blob " + blob + "\thostile.txt\n";
  write_file(repo.path() / ".git" / "hostile-tree", listing);
  return repo.git("mktree < .git/hostile-tree");
}

std::string commit_object(const GitRepo& repo, const std::string& parent,
                          const std::string& content, const std::string& author,
                          const std::string& message) {
  const std::string tree = tree_with(repo, parent, content);
  return write_object(repo, "commit",
                      fmt::format("tree {}\nparent {}\n"
                                  "author {} <ada@example.com> 1700000000 +0000\n"
                                  "committer Ada <ada@example.com> 1700000060 +0000\n\n{}",
                                  tree, parent, author, message));
}

}  // namespace

HostileCommits add_hostile_commits(const GitRepo& repo, const std::string& branch,
                                   const std::string& base) {
  HostileCommits out;
  out.base = repo.git("rev-parse --verify " + base + "^{commit}");
  const std::string controls = control_bytes();
  // Invalid UTF-8 (a lone lead byte, a stray continuation, a byte never used)
  // and a CR that ends no line, in the subject and in the body.
  const std::string odd = " bare\rCR \xc3( \x80 \xff";
  out.controls = commit_object(
      repo, out.base, "controls\n", "Ada\x01\x1e\x1f Lovelace",
      "subject " + controls + odd + " end\n\nbody " + controls + odd + " end\n");
  // Old separators spelling a second commit after the real one, and U+0001
  // spelling the fields of a branch row.
  const std::string fake_id(40, 'f');
  const std::string forged_subject = "forged\x1f\x1e" + fake_id + "\x1f" + "fffffff\x1fMallory\x1f" +
                                     "2020-01-01T00:00:00+00:00\x1f" + "fake\x1f\x1f\x1e" +
                                     "\x01" + fake_id + "\x01" + "fffffff\x01upstream";
  out.forged = commit_object(repo, out.controls, "forged\n", "Ada",
                             forged_subject + "\n\nforged body\x1f\x1e" + fake_id + "\n");
  repo.git("update-ref refs/heads/" + branch + " " + out.forged);
  return out;
}

GitCommitFields git_commit_fields(const GitRepo& repo, const std::string& rev) {
  const auto field = [&](const std::string& placeholder) {
    return base::lossy_utf8(
        repo.git("show -s --date=iso-strict-local --format=" + placeholder + " " + rev));
  };
  GitCommitFields out;
  out.sha = field("%H");
  out.short_id = field("%h");
  out.author = field("%an");
  out.date = field("%ad");
  out.subject = field("%s");
  out.body = std::string(base::trim_unicode_whitespace(field("%b")));
  std::istringstream parents(field("%P"));
  for (std::string p; parents >> p;) out.parents.push_back(p);
  return out;
}

}  // namespace qm::testing
