#pragma once
// Errors travel as exceptions; a cause is attached with std::throw_with_nested,
// so an error value is its outermost message plus a chain of causes.
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qm::base {

// Calls `visit` on the error and then on each nested cause, outermost first;
// stops early when `visit` returns true. Returns whether it stopped early.
bool walk_error_chain(const std::exception& e,
                      const std::function<bool(const std::exception&)>& visit);
bool walk_error_chain(std::exception_ptr e,
                      const std::function<bool(const std::exception&)>& visit);

// The messages of the chain, outermost first.
std::vector<std::string> error_messages(const std::exception& e);
// "outer: cause: cause" as one line.
std::string join_error_chain(const std::exception& e, const char* sep = ": ");
// The debug rendering used for "Error: ...": the message, then "Caused by:" lines.
std::string render_error_report(const std::exception& e);
// A caught exception as one line for a log or a recorded failure: its chain as
// join_error_chain writes it, or a fixed text when it is no std::exception.
// `failure` must not be empty.
std::string describe_failure(const std::exception_ptr& failure);

// Finds the first error of type T in the chain.
template <class T>
const T* find_in_chain(const std::exception& e) {
  const T* found = nullptr;
  walk_error_chain(e, [&](const std::exception& x) {
    found = dynamic_cast<const T*>(&x);
    return found != nullptr;
  });
  return found;
}

}  // namespace qm::base
