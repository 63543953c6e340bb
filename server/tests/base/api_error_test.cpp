/*
 * Pins down the forms in which an ApiError reports itself. Each factory fixes a status and a kind
 * word, and the text it carries comes out again through display(), what() and detail(). The table
 * checks these side by side, the second test holds the numeric order of the kinds, and the last
 * follows nested exceptions into the chain that internal_log_text() joins.
 */
#include "base/api_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

TEST(ApiError, KindTable) {
  struct Case {
    ApiError error;
    int status;
    std::string kind;
    std::string text_form;
    std::string detail;
  };
  // A status does not identify a kind: 404 covers not_found and git, 503 covers unavailable and
  // busy. Busy adds a prefix to its text, and internal swaps its detail for a fixed phrase.
  const Case cases[] = {
      {ApiError::not_found("no such repo"), 404, "not_found", "no such repo", "no such repo"},
      {ApiError::bad_request("bad path"), 400, "bad_request", "bad path", "bad path"},
      {ApiError::conflict("slug taken"), 409, "conflict", "slug taken", "slug taken"},
      {ApiError::forbidden("not local"), 403, "forbidden", "not local", "not local"},
      {ApiError::unavailable("no git repository at /x"), 503, "unavailable",
       "no git repository at /x", "no git repository at /x"},
      {ApiError::busy("still opening this repository"), 503, "busy",
       "repo busy: still opening this repository", "repo busy: still opening this repository"},
      {ApiError::unsupported("not json"), 415, "unsupported", "not json", "not json"},
      {ApiError::git("fatal: bad revision 'x'"), 404, "git", "fatal: bad revision 'x'",
       "fatal: bad revision 'x'"},
      {ApiError::internal("disk I/O error"), 500, "internal", "disk I/O error",
       "internal server error"},
      {ApiError::database_busy(), 503, "busy", "repo busy: the database is busy, please retry",
       "repo busy: the database is busy, please retry"},
  };
  for (const auto& c : cases) {
    // Both busy rows print the same word here, so only the compared texts tell which one failed.
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.kind_text(), c.kind);
    EXPECT_EQ(c.error.display(), c.text_form);
    EXPECT_STREQ(c.error.what(), c.text_form.c_str());
    EXPECT_EQ(c.error.detail(), c.detail);
  }
}

TEST(ApiError, KindsAreInTheSpecifiedOrder) {
  using K = ApiError::Kind;
  // A kind inserted between NotFound and Internal shifts the 8 and fails here.
  EXPECT_EQ(static_cast<int>(K::NotFound), 0);
  EXPECT_EQ(static_cast<int>(K::Internal), 8);
  EXPECT_LT(static_cast<int>(K::Busy), static_cast<int>(K::Git));
}

TEST(ApiError, InternalKeepsTheWholeChainButShowsOnlyTheOutermost) {
  try {
    try {
      throw std::runtime_error("database disk image is malformed");
    } catch (...) {
      // Must run inside the handler, where the exception being handled becomes the nested cause.
      std::throw_with_nested(std::runtime_error("loading comments"));
    }
  } catch (const std::exception& e) {
    const ApiError err = ApiError::internal(e);
    EXPECT_EQ(err.kind(), ApiError::Kind::Internal);
    EXPECT_EQ(err.display(), "loading comments");
    EXPECT_EQ(err.detail(), "internal server error");
    EXPECT_EQ(err.internal_log_text(),
              "internal error: loading comments: database disk image is malformed");
    EXPECT_EQ(err.chain().size(), 2u);
  }
  // Wrapping an internal error again keeps it as it is.
  const ApiError inner = ApiError::internal(std::vector<std::string>{"a", "b"});
  // The cast hides the static type, so the ApiError must be recognised at run time or "b" would be
  // lost.
  const ApiError again = ApiError::internal(static_cast<const std::exception&>(inner));
  EXPECT_EQ(again.internal_log_text(), "internal error: a: b");
  // A busy error's carried text stays separate from its text form.
  EXPECT_EQ(ApiError::busy("x").text(), "x");
}

}  // namespace
}  // namespace qm
