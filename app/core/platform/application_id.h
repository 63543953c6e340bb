#pragma once
// The application id the app registers on the session bus. An isolated run
// suffixes it with a hash of its data folder, so a test's launches meet only
// each other and never hand URLs to the user's own running app.
#include <string>

namespace qm::desktop {

class TestHooks;

std::string applicationId(const TestHooks& hooks);

}  // namespace qm::desktop
