/*
 * Turns texts, numbers and whole JSON trees into compact JSON appended to the caller's buffer.
 * write_json_value walks a tree recursively and hands each scalar to the matching writer, while
 * object keys and string values share write_escaped_str. Nothing is rolled back on a throw, so
 * after a JsonWriteError the buffer may still hold the start of an unfinished value.
 */
#include "http/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.h"

namespace qm::json_fields {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Copies unchanged bytes in runs: run marks the first byte not yet written, and flush appends
// everything from there up to a replacement. For a"b the run a is flushed, \" is appended, run
// moves past the quotation mark, and the last flush writes b.
void write_escaped_str(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  while (i < n) {
    unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const base::Utf8Step step = base::decode_utf8(text, i);
      if (step.valid) {
        // A valid sequence stays in the pending run and is copied whole later; skipping its full
        // length keeps its continuation bytes from being decoded on their own.
        i += step.length;
        continue;
      }
      flush(i);
      out.append("\xEF\xBF\xBD");  // U+FFFD
      i += step.length;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  flush(n);
  out.push_back('"');
}

void write_i64(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator; r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) throw JsonWriteError("a number that is not finite has no JSON form");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  // An exponent also marks a floating-point number, so 1e+22 gets no suffix, while -0.0 comes out
  // of to_chars as -0 and becomes -0.0.
  out.append(digits);
  // Keep the value a floating-point number for the reader: 2.0 stays "2.0".
  if (digits.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void write_json_value(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out.append("null");
      return;
    case T::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      // Signed and unsigned integers are kept apart because values above the signed 64-bit maximum
      // fit only the unsigned type.
      write_i64(out, value.get<std::int64_t>());
      return;
    case T::number_unsigned:
      write_u64(out, value.get<std::uint64_t>());
      return;
    case T::number_float:
      write_f64(out, value.get<double>());
      return;
    case T::string:
      write_escaped_str(out, value.get_ref<const std::string&>());
      return;
    case T::binary:
      throw JsonWriteError("binary data has no JSON form");
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(out, v);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      // nlohmann's object is a std::map, already in byte order; sorting again
      // keeps the promise independent of that choice.
      std::vector<std::pair<std::string_view, const nlohmann::json*>> entries;
      entries.reserve(value.size());
      // The entries only point into value, so no key or subtree is copied; they stay valid because
      // value is not changed here.
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &*it);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, v] : entries) {
        if (!first) out.push_back(',');
        first = false;
        write_escaped_str(out, key);
        out.push_back(':');
        write_json_value(out, *v);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace qm::json_fields
