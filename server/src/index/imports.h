#pragma once
// Python imports: which names a Python file imports from which modules, read
// with the program's own tree-sitter query, and the module names under which
// a file can be imported, so that a name used in one file can be traced to the
// file that defines it. Python only; callers check the language first.
//
// Every function may run on any number of threads at once: each call owns its
// parser, cursor and record, and the compiled query is built once per process
// and shared read-only.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::index::imports {

struct PythonImports {
  // The module of each "from M import *", in statement order, duplicates kept.
  std::vector<std::string> wildcard_modules;
  // Local name -> the module it came from, for "from M import N [as A]".
  std::map<std::string, std::string> imported_names;
  // Local name -> the dotted thing it stands for, for every import.
  std::map<std::string, std::string> aliases;

  bool operator==(const PythonImports&) const = default;
};

// True when the query compiled against the pinned Python grammar. A failure is
// logged once, at error level, and every extract_imports then reads as absent.
bool python_import_query_compiles();

// The imports of `content` parsed as Python; `path` (repository-relative) only
// resolves relative imports. Nothing when no tree results (or the query did not
// compile). Content that is not Python still gives a record, usually empty.
std::optional<PythonImports> extract_imports(std::string_view path, std::string_view content);

struct RelativeDots {
  std::size_t level = 0;            // the leading dots
  std::optional<std::string> rest;  // what follows them, nothing when nothing does
  bool operator==(const RelativeDots&) const = default;
};
// ".." -> {2, none}; "..pkg.mod" -> {2, "pkg.mod"}.
RelativeDots split_relative_dots(std::string_view relative_module);

// The absolute module a relative import in the file at `path` names: the file's
// package (the file itself for an __init__.py), `level - 1` packages up (never
// past the root), then `rest`. In pkg/sub/mod.py: level 2 with "util" gives
// "pkg.util".
std::string normalize_relative(std::string_view path, std::size_t level,
                               const std::optional<std::string>& rest);

// The module names the file can be imported under, longest first: pkg/sub/mod.py
// gives pkg.sub.mod, sub.mod, mod; pkg/sub/__init__.py gives pkg.sub, sub.
std::vector<std::string> module_names_for_path(std::string_view path);

// True when `imports` brings `name` from one of `modules`: by name, or failing
// that by a wildcard import of one of them. False for an empty module list.
bool name_imported_from(const PythonImports& imports, const std::vector<std::string>& modules,
                        std::string_view name);

}  // namespace qm::index::imports
