#pragma once
// Reading code-search replies in the search tests: the body of a 200 as JSON
// (a failed expectation otherwise) and the paths the reply lists, in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace qm::testing {

inline nlohmann::json search_reply(const HttpReply& reply, const std::string& query) {
  EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
  return nlohmann::json::parse(reply.body, nullptr, false);
}

inline std::vector<std::string> searched_paths(const nlohmann::json& reply) {
  std::vector<std::string> out;
  for (const nlohmann::json& f : reply["files"]) out.push_back(f["path"].get<std::string>());
  return out;
}

}  // namespace qm::testing
