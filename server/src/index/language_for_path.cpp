/*
 * Maps a path to a language id by looking up its lower-cased file name in two constant tables.
 * language_for_path tries the complete name first and the extension only if that fails, so special
 * names win over what their ending suggests. Both lookups share one small stack buffer, whose size
 * depends on the longest table keys.
 */
#include "index/language_for_path.h"

#include <array>
#include <utility>

#include "base/ascii.h"

namespace qm::index {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys must be written in lower case, because the name is lowered before the comparison and the
// keys are not.
constexpr std::array<Pair, 9> WHOLE_NAMES = {{
    {"makefile", "makefile"},
    {"gnumakefile", "makefile"},
    {"dockerfile", "dockerfile"},
    {"containerfile", "dockerfile"},
    {"cmakelists.txt", "cmake"},
    {"cargo.lock", "ini"},
    {".gitignore", "plaintext"},
    {".gitattributes", "plaintext"},
    {".dockerignore", "plaintext"},
}};

// clang-format off
constexpr std::array<Pair, 93> EXTENSIONS = {{
    {"sh", "bash"},        {"zsh", "bash"},         {"bash", "bash"},
    {"fish", "bash"},      {"c", "c"},              {"h", "c"},
    {"clj", "clojure"},    {"edn", "clojure"},      {"cljs", "clojure"},
    {"cc", "cpp"},         {"hh", "cpp"},           {"cpp", "cpp"},
    {"cxx", "cpp"},        {"hpp", "cpp"},          {"hxx", "cpp"},
    {"inl", "cpp"},        {"cs", "csharp"},        {"css", "css"},
    {"dart", "dart"},      {"diff", "diff"},        {"patch", "diff"},
    {"ex", "elixir"},      {"exs", "elixir"},       {"erl", "erlang"},
    {"hrl", "erlang"},     {"go", "go"},            {"gql", "graphql"},
    {"graphql", "graphql"}, {"gradle", "groovy"},   {"hs", "haskell"},
    {"tf", "hcl"},         {"tfvars", "hcl"},       {"cfg", "ini"},
    {"ini", "ini"},        {"conf", "ini"},         {"toml", "ini"},
    {"properties", "ini"}, {"java", "java"},        {"js", "javascript"},
    {"cjs", "javascript"}, {"jsx", "javascript"},   {"mjs", "javascript"},
    {"json", "json"},      {"ipynb", "json"},       {"json5", "json"},
    {"jsonc", "json"},     {"kt", "kotlin"},        {"kts", "kotlin"},
    {"less", "less"},      {"lua", "lua"},          {"md", "markdown"},
    {"mdx", "markdown"},   {"markdown", "markdown"}, {"m", "objectivec"},
    {"mm", "objectivec"},  {"pl", "perl"},          {"pm", "perl"},
    {"php", "php"},        {"log", "plaintext"},    {"txt", "plaintext"},
    {"text", "plaintext"}, {"proto", "protobuf"},   {"py", "python"},
    {"bzl", "python"},     {"pyi", "python"},       {"pyw", "python"},
    {"bazel", "python"},   {"r", "r"},              {"rb", "ruby"},
    {"rake", "ruby"},      {"gemfile", "ruby"},     {"rs", "rust"},
    {"sbt", "scala"},      {"scala", "scala"},      {"sass", "scss"},
    {"scss", "scss"},      {"sql", "sql"},          {"swift", "swift"},
    {"ts", "typescript"},  {"cts", "typescript"},   {"mts", "typescript"},
    {"tsx", "typescript"}, {"htm", "xml"},          {"vue", "xml"},
    {"xib", "xml"},        {"xml", "xml"},          {"html", "xml"},
    {"plist", "xml"},      {"xhtml", "xml"},        {"svelte", "xml"},
    {"storyboard", "xml"}, {"yml", "yaml"},         {"yaml", "yaml"},
}};
// clang-format on

// Longest whole name (14 bytes) and extension (10): a longer name can match
// neither table, so the lower-cased copy lives on the stack.
constexpr std::size_t MAX_WHOLE_NAME = 14;
// Must not exceed MAX_WHOLE_NAME, as extensions are lowered into a buffer of that size. A longer
// key added to either table needs its limit raised, or it can never match.
constexpr std::size_t MAX_EXTENSION = 10;

// A linear scan in which the first equal key wins. The returned view points at a string literal,
// so it stays valid for the whole run.
std::optional<std::string_view> find(const auto& table, std::string_view key) {
  for (const auto& [name, lang] : table) {
    if (name == key) return lang;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> language_for_path(std::string_view path) {
  // Only "/" separates folders. A path that ends in one leaves an empty name, which matches no key
  // and has no dot, so the result is nothing.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::array<char, MAX_WHOLE_NAME> buf{};
  // "src/CMakeLists.txt" gives a name of exactly 14 bytes and returns "cmake" here, before "txt"
  // could make it "plaintext". A longer name such as "language_for_path.cpp" goes straight to its
  // extension.
  if (name.size() <= MAX_WHOLE_NAME) {
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = base::ascii_lower(name[i]);
    if (auto lang = find(WHOLE_NAMES, std::string_view(buf.data(), name.size()))) return lang;
  }
  // Only the last dot counts: "a.tar.gz" is looked up as "gz", which is in neither table, and so
  // has no language.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  // Rejects names ending in a dot and also keeps the loop below within the buffer.
  if (ext.empty() || ext.size() > MAX_EXTENSION) return std::nullopt;
  // Overwrites the lowered name from the front; leftover bytes do no harm because the view ends at
  // the extension's length. "Main.CPP" becomes "cpp" here.
  for (std::size_t i = 0; i < ext.size(); ++i) buf[i] = base::ascii_lower(ext[i]);
  return find(EXTENSIONS, std::string_view(buf.data(), ext.size()));
}

}  // namespace qm::index
