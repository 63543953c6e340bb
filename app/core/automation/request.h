#pragma once
// One automation request as the operations read it: the JSON object of the
// body, its "op", the window it selects and its typed fields. A field of the
// wrong type counts as absent: an integer field takes any integral JSON number
// (1 and 1.0) and nothing else ("1" and 1.5 are absent), a number field any
// JSON number. Failure is the error every operation raises; its text becomes
// the reply's "error". Plain values; any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::automation {

// The one reply body that is no operation's: the body was not a JSON object
// with a string "op".
inline constexpr std::string_view kNotARequest = "expected a JSON object with an \"op\"";

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& description) : std::runtime_error(description) {}
};

struct Request {
  nlohmann::json object;
  std::string op;

  // Nothing when `body` is not JSON, not an object or has no string "op".
  static std::optional<Request> parse(std::string_view body);

  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  // Nothing unless the field is an array whose every element is a string.
  std::optional<std::vector<std::string>> texts(std::string_view name) const;
};

// The window a request selects among `count` browser windows in the app's
// order: the one at `index` (none when negative or past the end); without an
// index the last one whose window is key, else the last one.
std::optional<std::size_t> selectWindow(std::optional<std::int64_t> index, std::size_t count,
                                        const std::function<bool(std::size_t)>& isKey);

}  // namespace qm::desktop::automation
