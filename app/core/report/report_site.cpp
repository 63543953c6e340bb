/*
 * Chooses the address a report may go to and builds the texts that describe the app and the
 * system. reportSiteUrl finds a candidate and lets acceptedSiteUrl decide on it; reportEndpoint
 * makes no such check, so it relies on being given an accepted address. Nothing here keeps state
 * between calls.
 */
#include "core/report/report_site.h"

#include <sys/utsname.h>

#include <cctype>

#include "base/ascii.h"
#include "core/browser/url_text.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace {

std::string unbracketed(std::string host) {
  // The size test comes first because front() and back() need a string that is not empty. "[::1]"
  // becomes "::1", the form isLoopback compares with.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // Expects a lower-case host without brackets. Requiring digits and dots throughout keeps out a
  // name that merely begins like a loopback address, such as "127.example.com".
  return host.starts_with("127.") &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::optional<std::string> acceptedSiteUrl(std::string_view text) {
  auto url = UrlText::parse(text);
  // An address with a user name or password before the host is refused, whatever its scheme.
  if (!url || !url->host || url->host->empty() || url->userinfo) return std::nullopt;
  // Lower case is used for the comparison only; the caller gets the text back as it was written.
  const std::string scheme = base::ascii_lowercase(url->scheme);
  if (scheme == "https") return std::string(text);
  if (scheme == "http" && isLoopback(unbracketed(base::ascii_lowercase(*url->host))))
    return std::string(text);
  return std::nullopt;
}

std::optional<std::string> reportSiteUrl(const TestHooks& hooks, std::string_view builtIn) {
  // An isolated run ends in this branch even when its value is refused, so it cannot fall through
  // to the built-in address.
  if (hooks.isolated()) {
    auto value = hooks.value("VELDMARK_APP_SITE_URL");
    if (!value) return std::nullopt;
    return acceptedSiteUrl(*value);
  }
  // Blanks alone count as no address. Once a first non-blank is found a last one must exist, so
  // the length below is at least 1.
  const auto first = builtIn.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = builtIn.find_last_not_of(" \t");
  return acceptedSiteUrl(builtIn.substr(first, last - first + 1));
}

std::string reportEndpoint(std::string_view base) {
  auto url = UrlText::parse(base);
  if (!url) return std::string(base);
  // The slash is added only when missing: "/app" and "/app/" both lead to "/app/api/report", and
  // an empty path to "/api/report". A query in the base is left alone.
  if (!url->path.ends_with('/')) url->path.push_back('/');
  url->path += "api/report";
  url->fragment.reset();
  return url->str();
}

std::string hostOf(std::string_view url) {
  auto parsed = UrlText::parse(url);
  if (!parsed || !parsed->host) return {};
  return unbracketed(*parsed->host);
}

std::string reportAppText(std::string_view version, std::string_view build) {
#if defined(__x86_64__)
  constexpr std::string_view family = "Intel";
#elif defined(__aarch64__)
  constexpr std::string_view family = "ARM";
#else
  constexpr std::string_view family = "other";
#endif
  return "Quillmere " + std::string(version) + " (" + std::string(build) + "), " +
         std::string(family);
}

std::string reportOsText(std::string_view release) {
  std::string out;
  std::size_t i = 0;
  // For "6.1-rc3" the first two rounds read 6 and 1; the "-" then moves i to the end, so the third
  // round finds no digits and writes 0, giving "6.1.0".
  for (int part = 0; part < 3; ++part) {
    if (part > 0) out.push_back('.');
    std::string digits;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      digits.push_back(release[i++]);
    }
    // Leading zeros go, as a number's decimal text has none.
    const auto nonzero = digits.find_first_not_of('0');
    out += digits.empty() || nonzero == std::string::npos ? "0" : digits.substr(nonzero);
    if (i < release.size() && release[i] == '.' && !digits.empty()) {
      ++i;
    } else {
      // The numbers end here; the rest count as 0.
      i = release.size();
    }
  }
  return out;
}

std::string kernelRelease() {
  utsname name{};
  // A failed call gives an empty text, which reportOsText would turn into "0.0.0".
  if (::uname(&name) != 0) return {};
  return name.release;
}

std::string reportUserAgent(std::string_view version) {
  return "Quillmere/" + std::string(version) + " (Linux)";
}

}  // namespace qm::desktop
