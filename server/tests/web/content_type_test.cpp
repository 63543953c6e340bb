/*
 * Checks the mapping from file names to media types and the rule for which types can carry script.
 * Both are tables whose rows go into the failure message, so a broken case names itself.
 */
#include "web/content_type.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

TEST(ContentType, ByExtensionIgnoringCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the last extension counts, so archive.tar.gz is gzip. A dot that starts the name or sits
  // in a folder name begins no extension.
  const Case cases[] = {
      {"index.html", "text/html"},
      {"assets/app.js", "text/javascript"},
      {"app.CSS", "text/css"},
      {"shot.PNG", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"report.pdf", "application/pdf"},
      {"run.log", "text/plain"},
      {"archive.tar.gz", "application/gzip"},
      {"0123456789abcdef0123456789abcdef", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"strange.xyz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(ContentType, ScriptCapableTypes) {
  // A charset parameter or upper case must not hide a type from the check.
  for (const char* t :
       {"text/html", "TEXT/HTML; charset=utf-8", "image/svg+xml", "application/xhtml+xml",
        "application/xml", "text/xml", "text/javascript"}) {
    EXPECT_TRUE(can_run_script(t)) << t;
  }
  for (const char* t : {"image/png", "application/pdf", "text/plain", "application/json",
                        "application/octet-stream", "text/css"}) {
    EXPECT_FALSE(can_run_script(t)) << t;
  }
}

}  // namespace
}  // namespace qm::web
