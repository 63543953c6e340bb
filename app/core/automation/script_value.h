#pragma once
// "eval" results that JSON cannot carry. The engine hands back a script's value
// as JSON, which turns NaN into null and drops a function altogether; so the
// operation runs the caller's function body inside evalBody(), which answers an
// envelope saying what the value was, and jsonSafe() makes the reply's value
// of it: null for undefined and null, the value itself when it is plain JSON
// (strings, finite numbers, booleans, null, and arrays and plain objects of
// these, an undefined inside them written as JSON writes it), otherwise its text (String(value)). Plain functions.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qm::desktop::automation {

// The async function body that runs `body` (itself a function body that may
// await and return) and answers the envelope of its value.
std::string evalBody(std::string_view body);

// The reply's "value" for an envelope evalBody() answered, given as JSON text.
// Anything that is no envelope is returned as it came.
nlohmann::json jsonSafe(std::string_view envelope);

}  // namespace qm::desktop::automation
