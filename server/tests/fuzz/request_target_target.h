#pragma once
// The request-target readers' fuzz target, shared by the libFuzzer harness
// (request_target_fuzzer.cpp, clang builds with QM_FUZZ) and the seed-corpus
// test of the normal build. The input is a request target as a client sends
// it: split into path and query, classified, percent-decoded, and its query
// read as pairs and through the query reader. Any broken invariant aborts;
// a refusal is an answer, any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/api_error.h"
#include "base/utf8.h"
#include "http/query_reader.h"
#include "http/url.h"

namespace qm::http::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

inline std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The decimal a number read from the query must have been sent as: an
// optional "+", then digits whose value is `n`.
inline bool spells(std::string_view sent, std::uint64_t n) {
  if (!sent.empty() && sent.front() == '+') sent.remove_prefix(1);
  while (sent.size() > 1 && sent.front() == '0') sent.remove_prefix(1);
  return sent == std::to_string(n);
}

// The value the pairs hold for `key` when it occurs exactly once.
inline std::optional<std::string> only_value(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

inline void read_through_query_reader(std::string_view query,
                                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  http::QueryReader reader(query);
  try {
    if (auto n = reader.optional_u64("n")) {
      const auto sent = only_value(pairs, "n");
      require(sent && spells(*sent, *n));
    }
  } catch (const http::QueryError&) {
  }
  try {
    if (auto n = reader.optional_u32("m")) require(*n <= UINT32_MAX);
  } catch (const http::QueryError&) {
  }
  try {
    if (auto b = reader.optional_bool("b")) {
      require(only_value(pairs, "b") == std::string(*b ? "true" : "false"));
    }
  } catch (const http::QueryError&) {
  }
  try {
    if (auto s = reader.optional_str("s")) require(only_value(pairs, "s") == *s);
  } catch (const http::QueryError&) {
  }
  try {
    if (auto p = reader.optional_name("path", http::NameKind::FilePath)) {
      require(p->find('\0') == std::string::npos);
    }
    if (auto r = reader.optional_name("ref", http::NameKind::ObjectId)) {
      require(r->find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos);
    }
  } catch (const http::QueryError&) {
  } catch (const ApiError&) {
  }
}

inline int run_request_target_target(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  const http::TargetParts parts = http::split_target(target);
  require(parts.path == "/" || inside(parts.path, target));
  if (parts.query) require(inside(*parts.query, target));
  const http::TargetForm form = http::target_form(target);
  if (form == http::TargetForm::Origin) require(!target.empty() && target.front() == '/');
  if (form == http::TargetForm::Asterisk) require(target == "*");
  if (auto authority = http::target_authority(target)) {
    require(inside(*authority, target));
    if (!authority->empty()) require(form == http::TargetForm::Absolute);
  }

  for (bool plus : {false, true}) {
    const std::string decoded = http::percent_decode(target, plus);
    require(decoded.size() <= target.size());
    if (target.find('%') == std::string_view::npos && !plus) require(decoded == target);
    require(http::percent_decode(percent_encoded(target), plus) == target);
  }

  const std::string_view query = parts.query.value_or(target);
  const auto pairs = http::parse_query(query);
  std::size_t pieces = 1;
  for (char c : query) pieces += c == '&';
  require(pairs.size() <= pieces);
  for (const auto& [key, value] : pairs) {
    require(base::is_valid_utf8(key) && base::is_valid_utf8(value));
  }
  read_through_query_reader(query, pairs);
  return 0;
}

}  // namespace qm::http::fuzz
