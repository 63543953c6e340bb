/*
 * Parses a request body once and reads typed fields from the kept JSON object. The accessors share
 * field() for the lookup and answer nothing both for an absent field and for one of the wrong
 * type, so callers check one condition. selectWindow() turns the optional index into a position in
 * the caller's window list.
 */
#include "core/automation/request.h"

#include <cmath>

namespace qm::desktop::automation {
namespace {

const nlohmann::json* field(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Request> Request::parse(std::string_view body) {
  // With exceptions off, malformed input yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto op = j.find("op");
  if (op == j.end() || !op->is_string()) return std::nullopt;
  Request r;
  // Read before j is moved, because op is an iterator into it.
  r.op = op->get<std::string>();
  r.object = std::move(j);
  return r;
}

std::optional<std::int64_t> Request::integer(std::string_view name) const {
  const auto* f = field(object, name);
  if (!f || !f->is_number()) return std::nullopt;
  if (f->is_number_integer()) {
    // Values from 9223372036854775808 on do not fit and would turn negative in the conversion.
    if (f->is_number_unsigned() && f->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return f->get<std::int64_t>();
  }
  const double d = f->get<double>();
  // Integral and inside the range where every double is exactly an int64.
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  // The 9.2e18 bound lies just under 2^63, from where this cast would be undefined.
  return static_cast<std::int64_t>(d);
}

std::optional<double> Request::number(std::string_view name) const {
  const auto* f = field(object, name);
  if (!f || !f->is_number()) return std::nullopt;
  return f->get<double>();
}

std::optional<std::string> Request::text(std::string_view name) const {
  const auto* f = field(object, name);
  if (!f || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

std::optional<bool> Request::boolean(std::string_view name) const {
  const auto* f = field(object, name);
  if (!f || !f->is_boolean()) return std::nullopt;
  return f->get<bool>();
}

std::optional<std::vector<std::string>> Request::texts(std::string_view name) const {
  const auto* f = field(object, name);
  if (!f || !f->is_array()) return std::nullopt;
  // An empty array yields an empty list, not nothing; performMenu() refuses it.
  std::vector<std::string> out;
  for (const auto& e : *f) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::size_t> selectWindow(std::optional<std::int64_t> index, std::size_t count,
                                        const std::function<bool(std::size_t)>& isKey) {
  if (index) {
    if (*index < 0 || static_cast<std::uint64_t>(*index) >= count) return std::nullopt;
    return static_cast<std::size_t>(*index);
  }
  if (count == 0) return std::nullopt;
  // Decrements inside the test because i is unsigned: with count 3 it visits 2, 1, 0 and stops.
  for (std::size_t i = count; i-- > 0;) {
    if (isKey(i)) return i;
  }
  return count - 1;
}

}  // namespace qm::desktop::automation
