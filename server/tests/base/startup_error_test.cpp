/*
 * Tests how a startup failure keeps the exception that caused it, and how operating system errors
 * are worded with their number.
 */
#include "base/startup_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error_chain.h"
#include "base/os_error.h"

namespace qm::base {
namespace {

TEST(StartupError, CarriesItsCauseForTheErrorReport) {
  try {
    try {
      throw std::runtime_error("unable to open database file");
    } catch (...) {
      // Called inside the handler because the exception being handled becomes the cause; what()
      // then shows only the new text, and the report adds the rest.
      rethrow_as_startup_error("could not open the index database");
    }
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(), "could not open the index database");
    EXPECT_EQ(render_error_report(e),
              "could not open the index database\n\nCaused by:\n    unable to open database file");
    // Leaves on success, so FAIL below is reached only if nothing was thrown.
    return;
  }
  FAIL() << "no StartupError";
}

TEST(StartupError, OsErrorsReadAsDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  try {
    throw_startup_os_error("could not create /x",
                           std::make_error_code(std::errc::read_only_file_system));
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(), "could not create /x: Read-only file system (os error 30)");
  }
}

}  // namespace
}  // namespace qm::base
