#include "core/report/recent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"

namespace qm::desktop {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
  return base::ascii_starts_with_ignoring_case(text.substr(at), word);
}

bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || std::isspace(static_cast<unsigned char>(c));
}

bool endsValue(char c) {
  return c == '&' || c == '#' || c == ';' || c == '?' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || std::isspace(static_cast<unsigned char>(c));
}

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == '[' || c == ']';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character as a name or a value reads it, and the bytes it takes: "%5F"
// is "_" and "&amp;" is "&", so an escaped address hides nothing.
struct Unit {
  char c;
  std::size_t length;
};
Unit unitAt(std::string_view text, std::size_t at) {
  if (text[at] == '%' && text.size() - at >= 3) {
    const int high = hexDigit(text[at + 1]), low = hexDigit(text[at + 2]);
    if (high >= 0 && low >= 0) return {static_cast<char>(high * 16 + low), 3};
  }
  if (startsWithIgnoringCase(text, at, "&amp;")) return {'&', 5};
  return {text[at], 1};
}

// Names are matched by what they contain, so "access_token", "api-key",
// "client_secret", "jsessionid" and "X-Amz-Signature" are caught without a
// list of every service's spelling; redacting an innocent value costs less
// than sending a live one. "code" (an authorization code) and "sig" only whole.
bool namesSecret(std::string_view lower) {
  static constexpr std::string_view kWords[] = {"token", "key",        "secret",    "pass",
                                                "pwd",   "auth",       "credential", "signature",
                                                "session", "cookie"};
  for (auto word : kWords) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return lower == "sig" || lower == "code";
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Where the value of a secret name ending at `at` lies, by the place the name
// stands in: after "=" (a query, a fragment, a path parameter, a bare
// assignment) up to the next separator; after ":" up to the end of the line
// (a header such as "Cookie:"); a quoted name's quoted value (a JSON pair,
// also inside an escaped JSON text). Nothing when no value follows.
struct Span {
  std::size_t begin;
  std::size_t end;
};
std::optional<Span> valueAfter(std::string_view text, std::size_t at, bool quoted) {
  if (at >= text.size()) return std::nullopt;
  if (const Unit u = unitAt(text, at); u.c == '=') {
    std::size_t end = at + u.length;
    while (end < text.size()) {
      const Unit v = unitAt(text, end);
      if (endsValue(v.c)) break;
      end += v.length;
    }
    return Span{at + u.length, end};
  }
  const bool escaped = text[at] == '\\';
  const std::string_view quote = escaped ? "\\\"" : "\"";
  if (quoted && text.compare(at, quote.size(), quote) == 0) {
    std::size_t i = skipBlanks(text, at + quote.size());
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skipBlanks(text, i + 1);
    if (text.compare(i, quote.size(), quote) == 0) {
      const std::size_t begin = i + quote.size();
      std::size_t end = begin;
      while (end < text.size() && text.compare(end, quote.size(), quote) != 0) {
        end += !escaped && text[end] == '\\' && end + 1 < text.size() ? 2u : 1u;
      }
      return Span{begin, std::min(end, text.size())};
    }
    std::size_t end = i;  // a number, true, false or null
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
           !std::isspace(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    return Span{i, end};
  }
  if (text[at] != ':' || text.compare(at, 3, "://") == 0) return std::nullopt;
  const std::size_t begin = skipBlanks(text, at + 1);
  const std::size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
  return Span{begin, end};
}

// A closed descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string redactCredentials(std::string_view text) {
  static constexpr std::string_view kRedacted = "[redacted]";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool inName = false;  // the last character copied belongs to a name
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0) {
      out.append("://");
      i += 3;
      inName = false;
      std::size_t end = i;
      std::size_t at = std::string_view::npos;
      while (end < text.size() && !endsAuthority(text[end])) {
        if (text[end] == '@') at = end;
        ++end;
      }
      // The host and port are copied as they are: "keys.example:8080" is no
      // header.
      if (at != std::string_view::npos && at > i) {
        out.append(kRedacted);
        i = at;
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const Unit u = unitAt(text, i);
    if (inName || !isNameChar(u.c)) {
      inName = isNameChar(u.c);
      out.append(text.substr(i, u.length));
      i += u.length;
      continue;
    }
    // A name begins: read it whole, then judge it by its value's place.
    std::string name;
    std::size_t nameEnd = i;
    while (nameEnd < text.size()) {
      const Unit n = unitAt(text, nameEnd);
      if (!isNameChar(n.c)) break;
      name.push_back(base::ascii_lower(n.c));
      nameEnd += n.length;
    }
    if (name == "bearer" && nameEnd < text.size() && text[nameEnd] == ' ') {
      std::size_t end = nameEnd + 1;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.substr(i, nameEnd + 1 - i));
      if (end > nameEnd + 1) out.append(kRedacted);
      i = end;
      inName = false;
      continue;
    }
    if (namesSecret(name)) {
      const bool quoted = i > 0 && text[i - 1] == '"';
      if (const auto value = valueAfter(text, nameEnd, quoted)) {
        out.append(text.substr(i, value->begin - i));
        if (value->end > value->begin) out.append(kRedacted);
        i = value->end;
        inName = false;
        continue;
      }
    }
    out.append(text.substr(i, nameEnd - i));
    i = nameEnd;
    inName = true;
  }
  return out;
}

std::optional<std::string> logTail(const std::filesystem::path& file) {
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (in.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t size = ::lseek(in.fd, 0, SEEK_END);
  if (size < 0) size = 0;
  const off_t start = size >= static_cast<off_t>(kLogTail) ? size - static_cast<off_t>(kLogTail) : 0;
  (void)::lseek(in.fd, start, SEEK_SET);
  // The file may grow while it is read; what is read stays bounded.
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < kLogTail) {
    const ssize_t n = ::read(in.fd, buffer, std::min(sizeof buffer, kLogTail - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::string text = base::lossy_utf8(bytes);
  if (start > 0) {
    const auto lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

std::string recentLog(const std::filesystem::path& serverLog,
                      const std::filesystem::path& pageLog) {
  std::string out;
  bool first = true;
  for (const auto& file : {serverLog, pageLog}) {
    auto tail = logTail(file);
    if (!tail) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append("=== ").append(file.filename().string()).append(" ===\n");
    out.append(redactCredentials(*tail));
  }
  return out;
}

}  // namespace qm::desktop
