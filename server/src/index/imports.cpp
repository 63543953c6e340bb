/*
 * Turns Python source into a record of its imports and works out which dotted names a file answers
 * to. extract_imports parses the text with tree-sitter, runs one fixed query and folds each match
 * into the record, resolving relative modules against the file's path. module_path splits paths
 * for both that resolution and module_names_for_path, whose list name_imported_from compares with
 * a record. The compiled query and its capture roles are built on first use and then shared.
 */
#include "index/imports.h"

#include <tree_sitter/api.h>

#include <mutex>

#include "base/utf8.h"
#include "index/tree_sitter_handles.h"
#include "runtime/log.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace qm::index::imports {

namespace {

constexpr std::string_view kTarget = "veld_mark::index::tags";

// Each match stands for one imported name or one star, so "from m import a, b as c" gives two
// matches. Aliased names need their own patterns because the grammar wraps them in an
// aliased_import node. The capture names must equal the entries of kCaptureNames.
constexpr std::string_view kQuery = R"query(
(import_statement
  name: (dotted_name) @module)
(import_statement
  name: (aliased_import
    name: (dotted_name) @module
    alias: (identifier) @alias))
(import_from_statement
  module_name: (dotted_name) @from_module
  name: (dotted_name) @imported)
(import_from_statement
  module_name: (dotted_name) @from_module
  name: (aliased_import
    name: (dotted_name) @imported
    alias: (identifier) @imported_alias))
(import_from_statement
  module_name: (relative_import) @from_relative
  name: (dotted_name) @imported)
(import_from_statement
  module_name: (relative_import) @from_relative
  name: (aliased_import
    name: (dotted_name) @imported
    alias: (identifier) @imported_alias))
(import_from_statement
  module_name: (dotted_name) @wildcard_module
  (wildcard_import))
(import_from_statement
  module_name: (relative_import) @wildcard_relative
  (wildcard_import))
)query";

// The order must follow kCaptureNames, because a value indexes both that table and the slots
// extract_imports fills for a match; kCaptureCount stays last to size them.
enum Capture : std::size_t {
  kModule,
  kAlias,
  kFromModule,
  kImported,
  kImportedAlias,
  kFromRelative,
  kWildcardModule,
  kWildcardRelative,
  kCaptureCount
};
constexpr std::string_view kCaptureNames[kCaptureCount] = {
    "module",         "alias",         "from_module",     "imported",
    "imported_alias", "from_relative", "wildcard_module", "wildcard_relative"};

struct CompiledQuery {
  TSQuery* query = nullptr;
  std::vector<std::optional<Capture>> captures;  // by capture id
};

// Built once and never freed. A query that does not compile against the pinned
// grammar is a fault of the build, proven absent by a unit test; at run time it
// must not take the server down with it, so imports then read as absent.
const CompiledQuery& compiled_query() {
  // Threads that arrive during the first call wait for this one initialisation. A failed build is
  // kept too, so later calls neither retry nor log again.
  static const CompiledQuery compiled = [] {
    CompiledQuery c;
    std::uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    c.query = ts_query_new(tree_sitter_python(), kQuery.data(),
                           static_cast<std::uint32_t>(kQuery.size()), &offset, &error);
    if (c.query == nullptr) {
      logging::write(logging::Level::Error, kTarget, "static python import query must compile",
                     {{"offset", std::to_string(offset)}});
      return c;
    }
    const std::uint32_t count = ts_query_capture_count(c.query);
    for (std::uint32_t id = 0; id < count; ++id) {
      std::uint32_t length = 0;
      const char* name = ts_query_capture_name_for_id(c.query, id, &length);
      std::optional<Capture> role;
      for (std::size_t k = 0; k < kCaptureCount; ++k) {
        // Capture ids follow the query text, not the enum, so the role is found by name; an
        // unknown name keeps an empty role.
        if (kCaptureNames[k] == std::string_view(name, length)) role = static_cast<Capture>(k);
      }
      c.captures.push_back(role);
    }
    return c;
  }();
  return compiled;
}

// The module-name segments of a path (rules 1-3), and whether it was a
// package's __init__.py.
struct ModulePath {
  std::vector<std::string> segments;
  bool is_package_init = false;
};

// "pkg/sub/__init__.py" gives {pkg, sub} with the flag set; "pkg/mod.py" gives {pkg, mod}. Dots
// split like slashes, so no segment holds a dot. The last segment is added after the loop, so even
// an empty path gives one segment, itself empty.
ModulePath module_path(std::string_view path) {
  ModulePath m;
  if (path.ends_with(".py")) path.remove_suffix(3);
  constexpr std::string_view kInit = "/__init__";
  if (path.ends_with(kInit)) {
    path.remove_suffix(kInit.size());
    m.is_package_init = true;
  }
  std::string current;
  for (char ch : path) {
    if (ch == '/' || ch == '.') {
      m.segments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  m.segments.push_back(std::move(current));
  return m;
}

std::string join(const std::vector<std::string>& segments, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i > from) out.push_back('.');
    out += segments[i];
  }
  return out;
}

}  // namespace

bool python_import_query_compiles() { return compiled_query().query != nullptr; }

RelativeDots split_relative_dots(std::string_view relative_module) {
  RelativeDots out;
  while (out.level < relative_module.size() && relative_module[out.level] == '.') ++out.level;
  // Stays unset for bare dots, so normalize_relative adds no empty segment, which join would turn
  // into a trailing dot.
  if (out.level < relative_module.size()) out.rest = std::string(relative_module.substr(out.level));
  return out;
}

std::string normalize_relative(std::string_view path, std::size_t level,
                               const std::optional<std::string>& rest) {
  ModulePath m = module_path(path);
  std::vector<std::string>& segments = m.segments;
  // A plain file's own name goes, leaving its package; an __init__.py path already names its
  // package. Level 1 with "util" thus gives "pkg.sub.util" in both pkg/sub/mod.py and
  // pkg/sub/__init__.py.
  if (!m.is_package_init && !segments.empty()) segments.pop_back();
  for (std::size_t up = 1; up < level && !segments.empty(); ++up) segments.pop_back();
  if (rest) segments.push_back(*rest);
  return join(segments);
}

std::vector<std::string> module_names_for_path(std::string_view path) {
  const ModulePath m = module_path(path);
  std::vector<std::string> names;
  names.reserve(m.segments.size());
  // Each round drops one more leading folder, so src/pkg/mod.py also answers to "pkg.mod", as when
  // src is the import root.
  for (std::size_t from = 0; from < m.segments.size(); ++from) {
    names.push_back(join(m.segments, from));
  }
  return names;
}

bool name_imported_from(const PythonImports& imports, const std::vector<std::string>& modules,
                        std::string_view name) {
  if (modules.empty()) return false;
  auto listed = [&modules](const std::string& module) {
    for (const std::string& m : modules) {
      if (m == module) return true;
    }
    return false;
  };
  const auto it = imports.imported_names.find(std::string(name));
  if (it != imports.imported_names.end() && listed(it->second)) return true;
  // Also reached when the name was imported explicitly from an unlisted module; a wildcard import
  // of a listed one still counts then.
  for (const std::string& module : imports.wildcard_modules) {
    if (listed(module)) return true;
  }
  return false;
}

std::optional<PythonImports> extract_imports(std::string_view path, std::string_view content) {
  const CompiledQuery& compiled = compiled_query();
  // Tree-sitter takes lengths and offsets as 32-bit values, so longer content is turned away
  // before the casts below could cut its size.
  if (compiled.query == nullptr || content.size() > UINT32_MAX) return std::nullopt;
  const ParserHandle parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_python())) return std::nullopt;
  const TreeHandle tree(ts_parser_parse_string(parser.get(), nullptr, content.data(),
                                               static_cast<std::uint32_t>(content.size())));
  if (tree == nullptr) return std::nullopt;
  const CursorHandle cursor(ts_query_cursor_new());
  ts_query_cursor_exec(cursor.get(), compiled.query, ts_tree_root_node(tree.get()));

  PythonImports out;
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    // Fresh for each match, so an alias from one import cannot carry over to the next.
    std::optional<std::string> noted[kCaptureCount];
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& c = match.captures[i];
      const std::optional<Capture> role = compiled.captures[c.index];
      if (!role) continue;
      const std::uint32_t start = ts_node_start_byte(c.node);
      const std::uint32_t end = ts_node_end_byte(c.node);
      if (start > end || end > content.size()) continue;
      const std::string_view text = content.substr(start, end - start);
      if (!base::is_valid_utf8(text)) continue;
      noted[*role] = std::string(text);
    }
    if (noted[kModule]) {
      // "import a.b" maps "a.b" to itself; "import a.b as c" maps "c" to "a.b".
      const std::string& local = noted[kAlias] ? *noted[kAlias] : *noted[kModule];
      out.aliases[local] = *noted[kModule];
    } else if (noted[kImported]) {
      std::optional<std::string> base;
      if (noted[kFromRelative]) {
        const RelativeDots dots = split_relative_dots(*noted[kFromRelative]);
        base = normalize_relative(path, dots.level, dots.rest);
      } else if (noted[kFromModule]) {
        base = *noted[kFromModule];
      }
      if (base) {
        const std::string& local =
            noted[kImportedAlias] ? *noted[kImportedAlias] : *noted[kImported];
        // In pkg/sub/mod.py, "from ..util import load as ld" stores "ld" as "pkg.util" here and as
        // "pkg.util.load" in aliases. A later match with the same local name overwrites both.
        out.imported_names[local] = *base;
        out.aliases[local] = *base + "." + *noted[kImported];
      }
    }
    if (noted[kWildcardModule]) out.wildcard_modules.push_back(*noted[kWildcardModule]);
    if (noted[kWildcardRelative]) {
      const RelativeDots dots = split_relative_dots(*noted[kWildcardRelative]);
      out.wildcard_modules.push_back(normalize_relative(path, dots.level, dots.rest));
    }
  }
  return out;
}

}  // namespace qm::index::imports
