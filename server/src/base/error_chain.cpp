/*
 * Walks an exception and the causes nested in it, and renders the chain as text. The walker that
 * takes a reference does the work; the exception_ptr form only unwraps its argument first. The
 * text functions all gather their messages through error_messages, whose visitor returns false so
 * that the walk reaches the end.
 */
#include "base/error_chain.h"

namespace qm::base {

bool walk_error_chain(const std::exception& e,
                      const std::function<bool(const std::exception&)>& visit) {
  if (visit(e)) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    // Recursing inside the handler keeps `inner` alive while the deeper causes are visited.
    return walk_error_chain(inner, visit);
  } catch (...) {
  }
  // Reached when there is no nested cause, and also when the cause is not a std::exception, which
  // ends the walk without a visit.
  return false;
}

bool walk_error_chain(std::exception_ptr e,
                      const std::function<bool(const std::exception&)>& visit) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return walk_error_chain(x, visit);
  } catch (...) {
  }
  return false;
}

std::vector<std::string> error_messages(const std::exception& e) {
  std::vector<std::string> out;
  walk_error_chain(e, [&](const std::exception& x) {
    out.emplace_back(x.what());
    return false;
  });
  return out;
}

std::string join_error_chain(const std::exception& e, const char* sep) {
  std::string out;
  for (const auto& m : error_messages(e)) {
    // Tests the text, not the position, so empty leading messages add no separator: "" and "a"
    // give "a", but "a" and "" give "a: ".
    if (!out.empty()) out += sep;
    out += m;
  }
  return out;
}

std::string render_error_report(const std::exception& e) {
  auto msgs = error_messages(e);
  std::string out = msgs.empty() ? std::string() : msgs.front();
  if (msgs.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < msgs.size(); ++i) {
      out += "\n    ";
      out += msgs[i];
    }
  }
  return out;
}

std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return join_error_chain(e);
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace qm::base
