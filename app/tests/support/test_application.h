#pragma once
// TestApplication: a GtkApplication registered on the test's private session
// bus for one test, and gone with it.
//
// Once started, a GtkApplication holds itself (its action muxer holds it as
// "app") until it shuts down, which only g_application_run does as it
// returns. An application a test registered without running it would stay
// registered for the rest of the process, with the object GTK exports at the
// one fixed path /org/gtk/Profiler of the bus connection; the next test's
// application could then not register, and GTK reports that only as a
// critical. So this one shuts it down, lets it go and checks that it went.
// GTK main thread only.
typedef struct _GtkApplication GtkApplication;

namespace qm::desktop::testing {

class TestApplication {
 public:
  // Registers a non-unique application under `id`.
  explicit TestApplication(const char* id);
  ~TestApplication();
  TestApplication(const TestApplication&) = delete;
  TestApplication& operator=(const TestApplication&) = delete;

  GtkApplication* get() const { return app_; }
  bool registered() const { return registered_; }
  // Shuts the application down and drops this reference; true when it is
  // finalised, so nothing of it is left on the bus. Done once; the
  // destructor does it when the test did not.
  bool release();

 private:
  GtkApplication* app_ = nullptr;
  bool registered_ = false;
};

}  // namespace qm::desktop::testing
