// qm-sqlite FILE [SQL...]: runs each SQL text (standard input when none is given)
// against FILE with the pinned SQLite build and prints result rows as
// "col|col|..." lines, NULL as an empty field. Exits 1 on the first error.
#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

static int print_row(void*, int n, char** values, char**) {
  for (int i = 0; i < n; ++i) {
    if (i) std::fputc('|', stdout);
    if (values[i]) std::fputs(values[i], stdout);
  }
  std::fputc('\n', stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SQL...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> scripts;
  for (int i = 2; i < argc; ++i) scripts.emplace_back(argv[i]);
  if (scripts.empty()) {
    scripts.emplace_back(std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  for (const auto& sql : scripts) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), print_row, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "Error: %s\n", err ? err : "unknown");
      sqlite3_free(err);
      sqlite3_close(db);
      return 1;
    }
  }
  sqlite3_close(db);
  return 0;
}
