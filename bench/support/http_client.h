#pragma once
// A blocking keep-alive HTTP/1.1 client for benchmarks: one request at a time,
// Nagle off, any answer but a whole 200 ends the process with what came.
#include <string>
#include <vector>

namespace qm::bench {

class HttpClient {
 public:
  explicit HttpClient(unsigned short port);  // 127.0.0.1
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The body of a 200 reply, framed by content-length or chunks.
  std::string get(const std::string& target);
  // The same for a POST of a JSON body.
  std::string post_json(const std::string& target, const std::string& body);

 private:
  std::string exchange(const std::string& request, const std::string& target);
  template <class Found>
  std::size_t read_until(Found found);
  [[noreturn]] void fail(const std::string& target);

  int fd_;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  std::string in_;
};

}  // namespace qm::bench
