/*
 * Decides whether an address belongs to the app's own server and gives such addresses one host
 * name, with both public functions asking the same helper so that they agree on what is internal.
 */
#include "core/browser/own_page.h"

#include <algorithm>
#include <cctype>

#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

bool internal(const UrlText& url, std::int64_t serverPort) {
  if (url.scheme != "http" || !url.host) return false;
  std::string host = *url.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") return false;
  std::int64_t port = 80;
  if (url.port && !url.port->empty()) {
    // Digits only (the parser saw to that); more than five is above any port.
    if (url.port->size() > 5) return false;
    // At most five digits are left here, so stoll cannot overflow; 70000 gets this far and is
    // refused next.
    port = std::stoll(*url.port);
    if (port > 65535) return false;
  }
  return port == serverPort;
}

}  // namespace

bool is_internal(std::string_view url, std::int64_t serverPort) {
  const auto parsed = UrlText::parse(url);
  return parsed && internal(*parsed, serverPort);
}

std::string canonical(std::string_view url, std::int64_t serverPort) {
  auto parsed = UrlText::parse(url);
  if (!parsed || !internal(*parsed, serverPort)) return std::string(url);
  parsed->host = "localhost";
  return parsed->str();
}

}  // namespace qm::desktop
