/*
 * Checks each page message and turns it into a call on one port. handle() first judges the sender,
 * then the body's shape, then picks the effect by its "type". Effects run inside quietly(), so an
 * exception in one changes nothing in the reply.
 */
#include "core/bridge/bridge_dispatcher.h"

#include <nlohmann/json.hpp>

#include "core/browser/own_page.h"
#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kUploads = "/workstream-files";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The server routes on the decoded path, so "/%77orkstream-files/" is the same folder.
std::string decodedPath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. Decoding is a single pass, so
    // "%2577" becomes "%77" and is not decoded again.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%77" this gives 7 * 16 + 7 = 119, the letter "w".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// Runs one effect; its failure stays in the app.
template <class F>
void quietly(F&& effect) {
  try {
    effect();
  } catch (...) {
  }
}

}  // namespace

BridgeDispatcher::BridgeDispatcher(Ports ports) : ports_(std::move(ports)) {}

bool BridgeDispatcher::trusted_sender(std::string_view url, std::int64_t serverPort) {
  if (!is_internal(url, serverPort)) return false;
  const auto parsed = UrlText::parse(url);
  if (!parsed) return false;
  const std::string path = decodedPath(parsed->path);
  if (!path.starts_with(kUploads)) return true;
  // The prefix alone is not enough to reject. "/workstream-files" and "/workstream-files/x" are
  // refused, while "/workstream-files2" is another path and passes.
  return path.size() > kUploads.size() && path[kUploads.size()] != '/';
}

bool BridgeDispatcher::trusted(std::string_view url) const {
  // An unset serverPort function counts as port 0.
  return trusted_sender(url, ports_.serverPort ? ports_.serverPort() : 0);
}

BridgeDispatcher::Reply BridgeDispatcher::handle(const std::optional<std::string>& sender,
                                                 const nlohmann::json& body) const {
  // The sender comes before any look at the body, so an untrusted page gets the same answer
  // whatever it sends and cannot learn which types exist.
  if (!sender || !trusted(*sender)) return std::string(kNotAvailable);
  if (!body.is_object()) return std::string(kNotAvailable);
  const auto type = body.find("type");
  if (type == body.end() || !type->is_string()) return std::string(kNotAvailable);
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "copy") {
    const auto text = body.find("text");
    // A missing or non-string "text" copies an empty string rather than failing.
    const std::string value =
        text != body.end() && text->is_string() ? text->get<std::string>() : std::string();
    quietly([&] { ports_.copy(value); });
    return std::nullopt;
  }
  if (name == "openSettings") {
    quietly([&] { ports_.showSettings(); });
    return std::nullopt;
  }
  if (name == "reportProblem") {
    quietly([&] {
      // The task holds its own copy of the function, so it does not refer back to this dispatcher
      // when it runs. It needs its own quietly(): the outer one covers only the posting and has
      // ended by then.
      ports_.executor->postAfter(kReportDelay,
                                 [show = ports_.showReportProblem] { quietly([&] { show(); }); });
    });
    return std::nullopt;
  }
  if (name == "pageError") {
    quietly([&] { ports_.appendPageLog(body); });
    return std::nullopt;
  }
  return std::string(kUnknownRequest);
}

}  // namespace qm::desktop
