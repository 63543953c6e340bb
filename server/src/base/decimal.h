#pragma once
// Decimal numbers as git prints them and as our settings are written: an
// optional "+" (and "-" for signed types), then digits only. Anything else,
// an empty text or a value beyond the type gives nothing.
#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qm::base {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qm::base
