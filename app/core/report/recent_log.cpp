#include "core/report/recent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "base/utf8.h"

namespace qm::desktop {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || std::isspace(static_cast<unsigned char>(c));
}

bool endsQueryValue(char c) {
  return c == '&' || c == '#' || c == ';' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || std::isspace(static_cast<unsigned char>(c));
}

bool isParameterNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == '[' || c == ']';
}

// Names are matched by what they contain, so "access_token", "api-key",
// "client_secret" and "X-Amz-Signature" are caught without a list of every
// service's spelling; redacting an innocent value costs less than sending a
// live one.
bool namesSecret(std::string_view name) {
  static constexpr std::string_view kWords[] = {"token", "key",        "secret",    "pass",
                                                "pwd",   "auth",       "credential", "signature",
                                                "session", "cookie"};
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (auto word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower == "sig";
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
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0) {
      out.append("://");
      i += 3;
      std::size_t end = i;
      std::size_t at = std::string_view::npos;
      while (end < text.size() && !endsAuthority(text[end])) {
        if (text[end] == '@') at = end;
        ++end;
      }
      if (at != std::string_view::npos && at > i) {
        out.append(kRedacted);
        i = at;
      }
      continue;
    }
    if (startsWithIgnoringCase(text, i, "authorization:")) {
      out.append(text.substr(i, 14));
      i += 14;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) out.push_back(text[i++]);
      const std::size_t end = text.find_first_of("\r\n", i);
      if (end != i) out.append(kRedacted);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    if (startsWithIgnoringCase(text, i, "bearer ")) {
      out.append(text.substr(i, 7));
      i += 7;
      std::size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      if (end > i) out.append(kRedacted);
      i = end;
      continue;
    }
    if ((text[i] == '?' || text[i] == '&') && i + 1 < text.size()) {
      std::size_t nameEnd = i + 1;
      while (nameEnd < text.size() && isParameterNameChar(text[nameEnd])) ++nameEnd;
      if (nameEnd > i + 1 && nameEnd < text.size() && text[nameEnd] == '=' &&
          namesSecret(text.substr(i + 1, nameEnd - i - 1))) {
        out.append(text.substr(i, nameEnd + 1 - i));
        i = nameEnd + 1;
        std::size_t end = i;
        while (end < text.size() && !endsQueryValue(text[end])) ++end;
        if (end > i) out.append(kRedacted);
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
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
