/*
 * Makes a version text fit for a header token by replacing bytes one for one, so the length stays
 * the same: "1.2 (b)" becomes "1.2__b_".
 */
#include "core/bridge/user_agent.h"

namespace qm::desktop::bridge {
namespace {

bool isTokenByte(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string user_agent_version(std::string_view version) {
  if (version.empty()) return "dev";
  std::string out(version);
  for (char& c : out) {
    if (!isTokenByte(c)) c = '_';
  }
  return out;
}

}  // namespace qm::desktop::bridge
