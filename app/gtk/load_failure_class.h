#pragma once
// How the window tells a failed load's GError apart: WebKit's cancellation
// (a newer navigation, or a stop), its policy interruption (a response handed
// to a download or the default browser), the errors of reaching an address
// (refused, reset, closed without a reply, unknown host: GIO's and the
// resolver's domains, as the engine reports them), or
// anything else. The failing address is the one the engine names. Any thread.
#include <string>

typedef struct _GError GError;

namespace qm::desktop {

struct LoadFailure;

LoadFailure classifyLoadFailure(const GError* error, const std::string& failingURL);

}  // namespace qm::desktop
