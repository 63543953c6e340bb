/*
 * Builds the JavaScript that runs a caller's script in the page, and unwraps what comes back.
 * evalBody() puts the script between a head and kTail, which tags the result as "null", "json" or
 * "text"; jsonSafe() reads that tag and returns the bare value.
 */
#include "core/automation/script_value.h"

namespace qm::desktop::automation {
namespace {

// Classifies the value in the page. The check walks arrays and objects whose
// prototype is Object's (or none), refusing cycles, deep nesting, non-finite
// numbers and anything else (functions, dates, symbols).
constexpr std::string_view kTail = R"JS(
})();
const plain = (v, path, depth) => {
  // Inside an array or object undefined travels as JSON does: a member is
  // left out, an element becomes null.
  if (v === undefined) return depth > 0;
  if (v === null || typeof v === 'string' || typeof v === 'boolean') return true;
  if (typeof v === 'number') return Number.isFinite(v);
  if (typeof v !== 'object' || depth > 512 || path.includes(v)) return false;
  path.push(v);
  let ok;
  if (Array.isArray(v)) {
    ok = v.every((e) => plain(e, path, depth + 1));
  } else {
    const proto = Object.getPrototypeOf(v);
    ok = (proto === Object.prototype || proto === null) &&
         Object.keys(v).every((k) => plain(v[k], path, depth + 1));
  }
  path.pop();
  return ok;
};
if (__qmValue === undefined || __qmValue === null) return {t: 'null'};
if (plain(__qmValue, [], 0)) return {t: 'json', v: __qmValue};
let text;
try { text = String(__qmValue); } catch (e) { text = Object.prototype.toString.call(__qmValue); }
return {t: 'text', v: text};
)JS";

}  // namespace

std::string evalBody(std::string_view body) {
  // The script gets its own async function, so its return and await work and the result lands in
  // __qmValue. The newline that kTail starts with keeps a trailing // comment in the script from
  // swallowing the closing brace.
  std::string out = "const __qmValue = await (async () => {\n";
  out += body;
  out += kTail;
  return out;
}

nlohmann::json jsonSafe(std::string_view envelope) {
  nlohmann::json j = nlohmann::json::parse(envelope, nullptr, false);
  // Text that is not JSON is returned as a string rather than dropped.
  if (j.is_discarded()) return std::string(envelope);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) return j;
  const std::string t = j["t"].get<std::string>();
  if (t == "null") return nullptr;
  // For example {"t":"json","v":[1,2]} gives [1,2]; an envelope matching none of these cases is
  // returned whole.
  if (t == "json" && j.contains("v")) return j["v"];
  if (t == "text" && j.contains("v") && j["v"].is_string()) return j["v"];
  return j;
}

}  // namespace qm::desktop::automation
