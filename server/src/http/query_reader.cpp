/*
 * Looks up keys in a query that is split into fields once, at construction. The typed reads all
 * end in find(), so its rules on duplicates and UTF-8 hold for each type; the required reads build
 * on the optional ones and add the error for a missing key. Lookups change nothing, so the order
 * of the calls only decides which error is reported first.
 */
#include "http/query_reader.h"

#include <limits>

#include "http/rejection.h"
#include "http/url.h"

namespace qm::http {

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

QueryReader::QueryReader(std::string_view raw_query) : fields_(parse_query_fields(raw_query)) {}

const std::string* QueryReader::find(std::string_view key) const {
  const QueryField* found = nullptr;
  // Runs on past the first match, since only a full scan shows a second one: with "a=1&a=2" the
  // second match finds `found` set and throws.
  for (const QueryField& field : fields_) {
    if (field.key != key) continue;
    if (found) throw QueryError("duplicate field " + quoted(key));
    found = &field;
  }
  if (!found) return nullptr;
  // Replaced bytes would merge distinct ids ("%FF%FE" and "%FE%FF").
  if (!found->value_was_utf8) {
    throw QueryError("invalid value for field " + quoted(key) + ": not valid UTF-8");
  }
  // Points into fields_, which no method changes after construction.
  return &found->value;
}

std::string QueryReader::required_str(std::string_view key) {
  auto v = optional_str(key);
  if (!v) throw QueryError("missing field " + quoted(key));
  return std::move(*v);
}

std::optional<std::string> QueryReader::optional_str(std::string_view key) {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

std::string QueryReader::required_name(std::string_view key, NameKind kind) {
  std::string v = required_str(key);
  check_request_name(key, v, kind);
  return v;
}

std::optional<std::string> QueryReader::optional_name(std::string_view key, NameKind kind) {
  std::optional<std::string> v = optional_str(key);
  // An absent key skips the check, but a key given with an empty value does not.
  if (v) check_request_name(key, *v, kind);
  return v;
}

bool QueryReader::required_bool(std::string_view key) {
  auto v = optional_bool(key);
  if (!v) throw QueryError("missing field " + quoted(key));
  return *v;
}

std::optional<bool> QueryReader::optional_bool(std::string_view key) {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  // The match is exact: "True", "1" and an empty value all reach the throw.
  if (*v == "true") return true;
  if (*v == "false") return false;
  throw QueryError("invalid value for field " + quoted(key) +
                   ": provided string was not `true` or `false`");
}

std::optional<std::uint64_t> QueryReader::number(std::string_view key, std::uint64_t max) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  std::string_view digits = *v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto fail = [&](const char* why) {
    return QueryError("invalid value for field " + quoted(key) + ": " + why);
  };
  // Covers a lone "+" as well as an empty value.
  if (digits.empty()) throw fail("cannot parse integer from empty string");
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw fail("invalid digit found in string");
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With max 4294967295 and n = 429496729, the
    // digit 5 gives a limit of 429496729 and fits; the digit 6 gives 429496728 and throws.
    if (n > (max - d) / 10) throw fail("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t QueryReader::required_u64(std::string_view key) {
  auto v = optional_u64(key);
  if (!v) throw QueryError("missing field " + quoted(key));
  return *v;
}

std::optional<std::uint64_t> QueryReader::optional_u64(std::string_view key) {
  return number(key, std::numeric_limits<std::uint64_t>::max());
}

std::uint32_t QueryReader::required_u32(std::string_view key) {
  auto v = optional_u32(key);
  if (!v) throw QueryError("missing field " + quoted(key));
  return *v;
}

std::optional<std::uint32_t> QueryReader::optional_u32(std::string_view key) {
  auto v = number(key, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  // number() has already held the value to the 32-bit maximum, so the cast loses nothing.
  return static_cast<std::uint32_t>(*v);
}

void reject_query(const QueryError& error) {
  // A client sees, for example, "Failed to deserialize query string: missing field `path`".
  throw Rejection(boost::beast::http::status::bad_request,
                  std::string("Failed to deserialize query string: ") + error.what());
}

}  // namespace qm::http
