// Python import reading over the pinned Python grammar: what each statement
// form binds, relative imports resolved from the importing file's path, the
// module names a file answers to, and the test that links a used name to the
// module that defines it.
#include "index/imports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::index::imports {
namespace {

using Map = std::map<std::string, std::string>;
using List = std::vector<std::string>;

TEST(PythonImportQuery, CompilesAgainstThePinnedGrammar) {
  EXPECT_TRUE(python_import_query_compiles());
}

// Compares the three parts of the record separately: modules imported with a star, the module each
// imported name comes from, and the full dotted name behind each local name.
TEST(PythonImports, StatementFormsBindTheNamesTheyShould) {
  struct Case {
    const char* path;
    const char* source;
    PythonImports want;
  };
  // A plain import fills only the last map, while a from-import fills both. "from pkg import mod
  // as m" records m as coming from pkg and as standing for pkg.mod. Star imports keep their order
  // and their repeats. In app/views.py, ".models" becomes app.models, and "..up" climbs out of app
  // and leaves just "up".
  const Case cases[] = {
      {"a.py", "import os, sys\n", {{}, {}, Map{{"os", "os"}, {"sys", "sys"}}}},
      {"a.py", "import a.b.c\n", {{}, {}, Map{{"a.b.c", "a.b.c"}}}},
      {"a.py", "import numpy as np\n", {{}, {}, Map{{"np", "numpy"}}}},
      {"a.py", "from pkg import mod as m\n", {{}, Map{{"m", "pkg"}}, Map{{"m", "pkg.mod"}}}},
      {"a.py",
       "from pkg.util import load, save\n",
       {{},
        Map{{"load", "pkg.util"}, {"save", "pkg.util"}},
        Map{{"load", "pkg.util.load"}, {"save", "pkg.util.save"}}}},
      {"app/views.py",
       "from .models import User\n",
       {{}, Map{{"User", "app.models"}}, Map{{"User", "app.models.User"}}}},
      {"app/views.py",
       "from .models import User as U\n",
       {{}, Map{{"U", "app.models"}}, Map{{"U", "app.models.User"}}}},
      {"app/views.py", "from . import *\n", {List{"app"}, {}, {}}},
      {"app/views.py",
       "from os.path import *\nfrom ..up import *\nfrom os.path import *\n",
       {List{"os.path", "up", "os.path"}, {}, {}}},
      // A later statement replaces what the earlier one bound in the maps it writes.
      {"a.py", "from m import a\nimport a\n", {{}, Map{{"a", "m"}}, Map{{"a", "a"}}}},
      {"a.py", "import a\nfrom m import a\n", {{}, Map{{"a", "m"}}, Map{{"a", "m.a"}}}},
      // Not Python: still a record.
      {"a.py", "fn main() { let x = 1; }\n", {}},
      {"a.py", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::optional<PythonImports> got = extract_imports(c.path, c.source);
    // Must hold before the value is read below. Source that is not Python gives an empty record,
    // not a missing one.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->wildcard_modules, c.want.wildcard_modules);
    EXPECT_EQ(got->imported_names, c.want.imported_names);
    EXPECT_EQ(got->aliases, c.want.aliases);
  }
}

TEST(PythonImports, RelativeDotsSplitAndResolve) {
  // The level is the number of leading dots, and the rest is absent, not empty, when nothing
  // follows them.
  EXPECT_EQ(split_relative_dots("."), (RelativeDots{1, std::nullopt}));
  EXPECT_EQ(split_relative_dots("..pkg.mod"), (RelativeDots{2, "pkg.mod"}));
  EXPECT_EQ(split_relative_dots("...x"), (RelativeDots{3, "x"}));

  struct Case {
    const char* path;
    std::size_t level;
    std::optional<std::string> rest;
    const char* want;
  };
  // Level 1 is the folder that holds the file, and each further level drops one more folder: from
  // pkg/sub/mod.py, level 2 with "util" gives pkg.util. An __init__.py counts the same way, so its
  // level 1 is its own package. Once the folders run out, only the rest remains.
  const Case cases[] = {
      {"pkg/sub/mod.py", 1, std::nullopt, "pkg.sub"},
      {"pkg/sub/mod.py", 2, std::nullopt, "pkg"},
      {"pkg/sub/mod.py", 2, "util", "pkg.util"},
      {"pkg/sub/__init__.py", 1, "y", "pkg.sub.y"},
      {"pkg/sub/__init__.py", 2, std::nullopt, "pkg"},
      // Never past the root.
      {"pkg/sub/mod.py", 5, std::nullopt, ""},
      {"pkg/sub/mod.py", 5, "top", "top"},
      {"mod.py", 1, "x", "x"},
      {"__init__.py", 1, "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " level " + std::to_string(c.level));
    EXPECT_EQ(normalize_relative(c.path, c.level, c.rest), c.want);
  }
}

TEST(PythonImports, ModuleNamesOfAPathLongestFirst) {
  struct Case {
    const char* path;
    List want;
  };
  // A file answers to its full dotted path and to every shorter ending of it. An __init__.py takes
  // its folder's name, unless it has no folder and keeps its own. Only ".py" is removed, so in
  // a/b.pyi the ending becomes a part of its own, and a dot in a folder name splits like a slash.
  const Case cases[] = {
      {"pkg/sub/mod.py", {"pkg.sub.mod", "sub.mod", "mod"}},
      {"pkg/sub/__init__.py", {"pkg.sub", "sub"}},
      {"tool.py", {"tool"}},
      {"a/b.pyi", {"a.b.pyi", "b.pyi", "pyi"}},
      {"__init__.py", {"__init__"}},
      {"my.pkg/m.py", {"my.pkg.m", "pkg.m", "m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(module_names_for_path(c.path), c.want);
  }
}

// A name counts as imported when its recorded module is among the file's names, or when one of
// those names was imported with a star.
TEST(PythonImports, NameImportedFromByNameThenByWildcard) {
  PythonImports imports;
  imports.imported_names = {{"load", "pkg.util"}};
  imports.wildcard_modules = {"pkg.star"};
  const List util = module_names_for_path("pkg/util.py");
  const List star = module_names_for_path("pkg/star.py");
  EXPECT_TRUE(name_imported_from(imports, util, "load"));
  EXPECT_FALSE(name_imported_from(imports, util, "save"));
  EXPECT_TRUE(name_imported_from(imports, star, "anything"));
  // The entry that ties load to pkg.util does not rule out the star import, which accepts any
  // name.
  EXPECT_TRUE(name_imported_from(imports, star, "load"));
  EXPECT_FALSE(name_imported_from(imports, module_names_for_path("other.py"), "load"));
  // A file without module names matches nothing, not even through a star import.
  EXPECT_FALSE(name_imported_from(imports, {}, "load"));
  EXPECT_FALSE(name_imported_from(imports, {}, "anything"));
}

}  // namespace
}  // namespace qm::index::imports
