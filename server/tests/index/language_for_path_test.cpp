// The language table: whole names before extensions, only the last extension,
// ASCII case folding, and the names that have no language.
#include "index/language_for_path.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::index {
namespace {

// Checks language_for_path against a fixed table of paths and expected languages, where
// std::nullopt stands for no language; near-identical rows pin down which rule wins, so
// CMakeLists.txt must give cmake although notes.txt gives plaintext, and Cargo.lock must give ini
// although yarn.lock gives nothing.
TEST(LanguageForPath, TheTable) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"src/Main.RS", "rust"},
      {"X.JAVA", "java"},
      {"a.b.PY", "python"},
      {"Makefile", "makefile"},
      {"GNUmakefile", "makefile"},
      {"build/Dockerfile", "dockerfile"},
      {"Containerfile", "dockerfile"},
      {"Makefile.am", std::nullopt},
      {"CMakeLists.txt", "cmake"},
      {"Gemfile", std::nullopt},
      {"Rakefile", std::nullopt},
      {"BUILD", std::nullopt},
      {"LICENSE", std::nullopt},
      {"README", std::nullopt},
      {"README.md", "markdown"},
      {"gemfiles/rails.gemfile", "ruby"},
      {"BUILD.bazel", "python"},
      {"WORKSPACE.bzl", "python"},
      {".py", "python"},
      {".bashrc", std::nullopt},
      {"name.", std::nullopt},
      {"x.abcdefghijk", std::nullopt},
      {"x.properties", "ini"},
      {"page.tsx", "typescript"},
      {"types.d.ts", "typescript"},
      {"view.jsx", "javascript"},
      {"header.h", "c"},
      {"notes.txt", "plaintext"},
      {"server.log", "plaintext"},
      {".gitignore", "plaintext"},
      {"sub/.dockerignore", "plaintext"},
      {"Cargo.lock", "ini"},
      {"package-lock.json", "json"},
      {"yarn.lock", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"dir/", std::nullopt},
      {"", std::nullopt},
      {"a\\b.go", "go"},
      {"Main.storyboard", "xml"},
      {"x.R", "r"},
      {"x.M", "objectivec"},
      {"\u00c9T\u00c9.MD", "markdown"},
      {"CMAKELISTS.TXT", "cmake"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row. The path
  // is streamed because the failure text otherwise shows only the variable names and the two
  // languages, not which row failed. Languages compare by their characters, and a std::nullopt row
  // passes only when no language comes back.
  for (const auto& [path, lang] : cases) EXPECT_EQ(language_for_path(path), lang) << path;
}

}  // namespace
}  // namespace qm::index
