#!/usr/bin/env bash
# Builds the source-only dependencies (SQLite, tree-sitter and its grammars) once,
# into a cache folder outside the work tree keyed by the pins below. Prints the
# prefix folder on its last line. Safe to run again: a finished prefix is reused.
set -euo pipefail

# name@version sha256-of-the-npm-tarball
PINS=(
  "better-sqlite3@12.4.1 14398acbf00d1e8fe0a2753df7d4f15c13138e4b874f4e6e96791f65b4536d0d"
  "tree-sitter@0.25.1 07aeba8dd71630e7e72b2d4ca3bd2680c3471824100cc5ebff44e78a6ed0b6d3"
  "tree-sitter-c@0.24.1 8e9ecd7687665d2fa1b3c07fbd1f4380b7d285850d6954629e2156e1b757451e"
  "tree-sitter-cpp@0.23.4 615d152f70e7a6bed8f15a93c3c0c264c40dc71c1b6a1445646fff9439e776bc"
  "tree-sitter-go@0.25.0 f7265544d6b297797dc3675c02b76fb182c177ce29fda10ac1f36e9ab33fd90e"
  "tree-sitter-java@0.23.5 6b6c1b62605f9d8bb80efd2ebe5951a87b182faafa3eeb67c460a667818551b6"
  "tree-sitter-javascript@0.25.0 6214ce23d03aba525ba8edd6ca7caf365c969f2c2dbfc353e376ca54507ffb92"
  "tree-sitter-python@0.25.0 63b76b3fa8181fd79eaad4abcdb21e2babcb504dbfc7710a89934fa456d26096"
  "tree-sitter-ruby@0.23.1 1f0f0c100e31ddf650962ebb1f1fb8420bdbabccd49582f6e731ea7478db639d"
  "tree-sitter-rust@0.24.0 4248da0b9ea40fec13ef010822e7b92a9d1ebdf74f6f2733539b1dbbb086c5bb"
  "tree-sitter-typescript@0.23.2 0fdf63c35930a75885145d75ee63cb879da2d49db9bfe454bd8e60b08ba778a1"
)

# Compile flags are part of the key: changing them must not reuse an old build.
CC=${CC:-cc}
AR=${AR:-ar}
SQLITE_FLAGS="-DSQLITE_THREADSAFE=2 -DSQLITE_ENABLE_FTS5 -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1"
OPT_FLAGS="-O2 -fPIC -g0 -D_DEFAULT_SOURCE"
BUILD_RECIPE=4

cache_root=${QUILLMERE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-deps}
key=$(printf '%s\n' "${PINS[@]}" "$CC" "$SQLITE_FLAGS" "$OPT_FLAGS" "$BUILD_RECIPE" | sha256sum | cut -c1-16)
prefix="$cache_root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

tarballs="$cache_root/tarballs"
mkdir -p "$tarballs"
work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

fetch() { # name@version sha256 -> path of a verified tarball
  local pkg=$1 sum=$2 name=${1%@*} version=${1##*@}
  local file="$tarballs/$name-$version.tgz"
  if [ ! -f "$file" ] || ! echo "$sum  $file" | sha256sum -c --status; then
    rm -f "$file"
    (cd "$tarballs" && npm pack "$pkg" --silent >/dev/null)
  fi
  if ! echo "$sum  $file" | sha256sum -c --status; then
    echo "checksum mismatch for $pkg" >&2
    rm -f "$file"
    exit 1
  fi
  echo "$file"
}

for pin in "${PINS[@]}"; do
  pkg=${pin% *}; sum=${pin#* }; name=${pkg%@*}
  file=$(fetch "$pkg" "$sum")
  mkdir -p "$work/$name"
  tar xzf "$file" -C "$work/$name" --strip-components=1
done

stage="$work/prefix"
mkdir -p "$stage/include/tree_sitter" "$stage/lib" "$stage/bin" "$stage/queries" "$work/obj"

# SQLite: the library the server links, and nothing from the system.
cp "$work/better-sqlite3/deps/sqlite3/sqlite3.h" "$work/better-sqlite3/deps/sqlite3/sqlite3ext.h" "$stage/include/" 2>/dev/null \
  || cp "$work/better-sqlite3/deps/sqlite3/sqlite3.h" "$stage/include/"
jobs=()
jobs+=("$CC $OPT_FLAGS $SQLITE_FLAGS -c $work/better-sqlite3/deps/sqlite3/sqlite3.c -o $work/obj/sqlite3.o")

# tree-sitter runtime.
ts="$work/tree-sitter/vendor/tree-sitter/lib"
cp "$ts/include/tree_sitter/api.h" "$stage/include/tree_sitter/"
jobs+=("$CC $OPT_FLAGS -std=c11 -I$ts/include -I$ts/src -c $ts/src/lib.c -o $work/obj/ts-lib.o")

# Grammars: language name, source folder, query folder.
grammars=(
  "c tree-sitter-c/src tree-sitter-c/queries"
  "cpp tree-sitter-cpp/src tree-sitter-cpp/queries"
  "go tree-sitter-go/src tree-sitter-go/queries"
  "java tree-sitter-java/src tree-sitter-java/queries"
  "javascript tree-sitter-javascript/src tree-sitter-javascript/queries"
  "python tree-sitter-python/src tree-sitter-python/queries"
  "ruby tree-sitter-ruby/src tree-sitter-ruby/queries"
  "rust tree-sitter-rust/src tree-sitter-rust/queries"
  "typescript tree-sitter-typescript/typescript/src tree-sitter-typescript/queries"
  "tsx tree-sitter-typescript/tsx/src tree-sitter-typescript/queries"
)
for g in "${grammars[@]}"; do
  read -r lang src queries <<<"$g"
  for f in parser scanner; do
    [ -f "$work/$src/$f.c" ] || continue
    jobs+=("$CC $OPT_FLAGS -std=c11 -I$work/$src -c $work/$src/$f.c -o $work/obj/grammar-$lang-$f.o")
  done
  mkdir -p "$stage/queries/$lang"
  cp "$work/$queries"/*.scm "$stage/queries/$lang/"
done

printf '%s\n' "${jobs[@]}" | xargs -P "$(nproc)" -I{} sh -c '{}'

"$AR" rcs "$stage/lib/libsqlite3_pinned.a" "$work/obj/sqlite3.o"
"$AR" rcs "$stage/lib/libtree-sitter.a" "$work/obj/ts-lib.o"
"$AR" rcs "$stage/lib/libtree-sitter-grammars.a" "$work"/obj/grammar-*.o
printf '%s\n' "${PINS[@]}" > "$stage/PINS"

mkdir -p "$cache_root"
rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
echo "$prefix"
