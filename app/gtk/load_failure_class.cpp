#include "gtk/load_failure_class.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <array>

#include "core/browser/page_view.h"

namespace qm::desktop {
namespace {

// The domains of the errors a load of an unreachable address ends with, as
// measured with the engine (2.50): refused is GIO's 39, a reset 44, a
// connection closed without a reply 34 or 44, an unknown host the resolver's 0.
// Every code of them counts.
bool reachingDomain(GQuark domain) {
  const std::array<GQuark, 2> domains = {G_IO_ERROR, G_RESOLVER_ERROR};
  for (const GQuark d : domains) {
    if (d == domain) return true;
  }
  return false;
}

}  // namespace

LoadFailure classifyLoadFailure(const GError* error, const std::string& failingURL) {
  LoadFailure f;
  if (!failingURL.empty()) f.failingURL = failingURL;
  if (!error) {
    f.domain = "none";
    return f;
  }
  f.domain = g_quark_to_string(error->domain);
  f.code = error->code;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    f.kind = LoadFailure::Kind::cancelled;
  } else if (error->domain == WEBKIT_POLICY_ERROR &&
             error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    f.kind = LoadFailure::Kind::policy;
  } else if (reachingDomain(error->domain)) {
    f.kind = LoadFailure::Kind::urlLoading;
  }
  return f;
}

}  // namespace qm::desktop
