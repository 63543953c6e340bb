#pragma once
// What a remote step gives back: its value, or the SourceFailure that its
// caller stores on the source row. Failures here are values, never exceptions,
// because none of them is an error of the request that met it.
#include <variant>

#include "git/remote_failure.h"

namespace qm::remote {

using git::SourceFailure;

template <class T>
using Outcome = std::variant<T, SourceFailure>;

template <class T>
const SourceFailure* failure_of(const Outcome<T>& outcome) {
  return std::get_if<SourceFailure>(&outcome);
}

}  // namespace qm::remote
