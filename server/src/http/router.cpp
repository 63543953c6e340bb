/*
 * Keeps the routes in a tree with one level per path segment and answers requests from it.
 * Registration walks the tree, adding nodes where they are lacking, and leaves the handler at the
 * last one; a lookup walks the same tree, then tries the prefixes, then settles for the fallback.
 * The questions about body limit, streaming and no-store each run a lookup of their own, as does
 * dispatch, which then runs the handler and turns its exceptions into replies. A lookup's result
 * points into the table and the path text, so neither may change while it is in use.
 */
#include "http/router.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <stdexcept>

#include "base/api_error.h"
#include "base/utf8.h"
#include "http/rejection.h"
#include "http/responses.h"
#include "http/url.h"

namespace qm::http {

namespace beast_http = boost::beast::http;

struct Router::Endpoint {
  beast_http::verb method;
  Handler handler;
  RouteOptions options;
  // Held per endpoint, not per node, because methods on one node may name a parameter differently:
  // GET "/a/{id}" and PUT "/a/{name}" end at the same node.
  std::vector<std::string> param_names;
};

struct Router::Node {
  // The transparent comparator lets a lookup search with a string_view, without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::vector<Endpoint> endpoints;  // registration order, which "allow" follows
};

struct Router::Prefix {
  std::string prefix;
  Handler handler;
  RouteOptions options;
};

// A Route sets both node and endpoint, MethodNotAllowed the node alone, Prefix only the prefix,
// and Fallback none of them. The raw parameters are views into the path given to lookup, not yet
// percent-decoded.
struct Router::Lookup {
  enum class Kind { Route, MethodNotAllowed, Prefix, Fallback } kind = Kind::Fallback;
  const Node* node = nullptr;
  const Endpoint* endpoint = nullptr;
  const Prefix* prefix = nullptr;
  Segments raw_params;
};

namespace {

// Cuts patterns and request paths by the same rule, so that they can be compared piece by piece.
// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives a single empty
// one.
Router::Segments split_segments(std::string_view path) {
  Router::Segments segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// A bare "{}" has no name and counts as a literal.
bool is_param(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying the members needs the full node and prefix types, which the
// header only declares.
Router::~Router() = default;
// The moved-from router is left without a root, so it must not be used until it is assigned again.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::route(beast_http::verb method, std::string_view pattern, Handler handler,
                   RouteOptions options) {
  // split_segments would treat "ws" and "/ws" alike, so a missing slash has to be caught before
  // it.
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  }
  Node* node = root_.get();
  std::vector<std::string> names;
  for (std::string_view seg : split_segments(pattern)) {
    if (is_param(seg)) {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) {
        it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  // Duplicates are judged by node, not by pattern text: "/r/{id}" and "/r/{slug}" clash for the
  // same method.
  for (const auto& e : node->endpoints) {
    if (e.method == method) {
      throw std::logic_error("route registered twice: " + std::string(beast_http::to_string(method)) +
                             " " + std::string(pattern));
    }
  }
  node->endpoints.push_back(Endpoint{method, std::move(handler), options, std::move(names)});
  registered_.push_back(RegisteredRoute{method, std::string(pattern)});
}

void Router::api(beast_http::verb method, std::string_view path, Handler handler,
                 std::uint64_t body_limit) {
  // The path needs its own leading slash: "/health" becomes "/api/health", but "health" would
  // become "/apihealth".
  route(method, "/api" + std::string(path), std::move(handler),
        RouteOptions{.body_limit = body_limit, .no_store = true});
}

void Router::api_streamed(beast_http::verb method, std::string_view path, Handler handler,
                          std::uint64_t body_limit) {
  route(method, "/api" + std::string(path), std::move(handler),
        RouteOptions{.body_limit = body_limit, .no_store = true, .streamed_body = true});
}

void Router::prefix(std::string_view prefix, Handler handler, RouteOptions options) {
  prefixes_.push_back(Prefix{std::string(prefix), std::move(handler), options});
  // Longest first lets lookup take the first prefix that fits. The stable sort keeps equal lengths
  // in registration order, so of two identical prefixes the earlier one wins.
  std::stable_sort(prefixes_.begin(), prefixes_.end(), [](const Prefix& a, const Prefix& b) {
    return a.prefix.size() > b.prefix.size();
  });
}

void Router::fallback(Handler handler, RouteOptions options) {
  fallback_ = std::move(handler);
  fallback_options_ = options;
}

Router::Lookup Router::lookup(beast_http::verb method, std::string_view path) const {
  Lookup out;
  const Segments segs = split_segments(path);
  Segments caps;
  // Depth-first, literal before parameter; depth is bounded by the route table.
  auto match = [&](auto& self, const Node* n, std::size_t i) -> const Node* {
    // A node that is only a step towards longer routes is no match, so the search goes back and
    // may still find a parameter branch or a prefix.
    if (i == segs.size()) return n->endpoints.empty() ? nullptr : n;
    if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
      if (const Node* r = self(self, it->second.get(), i + 1)) return r;
    }
    // An empty segment never fills a parameter: "/r/" does not reach "/r/{slug}". The capture is
    // taken back when the branch fails, so caps holds just the parameters of the current way down.
    // With "/a/b/c" and "/a/{x}/d" registered, "/a/b/d" first tries the literal "b", finds no "d"
    // there, then matches with x as "b".
    if (n->param && !segs[i].empty()) {
      caps.push_back(segs[i]);
      if (const Node* r = self(self, n->param.get(), i + 1)) return r;
      caps.pop_back();
    }
    return nullptr;
  };
  // The node is chosen before the method is looked at. With GET "/a/b" and POST "/a/{x}", a POST
  // to "/a/b" gets 405 and tries neither the parameter branch nor a prefix.
  if (const Node* node = match(match, root_.get(), 0)) {
    out.node = node;
    const Endpoint* get = nullptr;
    for (const auto& e : node->endpoints) {
      if (e.method == method) out.endpoint = &e;
      if (e.method == beast_http::verb::get) get = &e;
    }
    // A HEAD handler of its own goes before the GET one; with neither, the endpoint stays null and
    // the result is a 405.
    if (!out.endpoint && method == beast_http::verb::head) out.endpoint = get;
    out.kind = out.endpoint ? Lookup::Kind::Route : Lookup::Kind::MethodNotAllowed;
    out.raw_params = std::move(caps);
    return out;
  }
  for (const auto& p : prefixes_) {
    // The next character must be a slash, so "/assets" takes "/assets/x.js" but not "/assetsx".
    if (path.starts_with(p.prefix) &&
        (path.size() == p.prefix.size() || path[p.prefix.size()] == '/')) {
      out.kind = Lookup::Kind::Prefix;
      out.prefix = &p;
      return out;
    }
  }
  return out;
}

// A path that matches without the method has neither endpoint nor prefix, so the fallback's limit
// applies to it; streams_body decides the same way.
std::uint64_t Router::body_limit(const HttpRequest& request) const {
  auto target = request.target();
  auto parts = split_target(std::string_view(target.data(), target.size()));
  Lookup l = lookup(request.method(), parts.path);
  if (l.endpoint) return l.endpoint->options.body_limit;
  if (l.prefix) return l.prefix->options.body_limit;
  return fallback_options_.body_limit;
}

namespace {

// One no-store endpoint is enough to mark the 405 of the whole path. The parameter is auto because
// Endpoint is private to Router.
bool node_no_store(const auto& endpoints) {
  return std::any_of(endpoints.begin(), endpoints.end(),
                     [](const auto& e) { return e.options.no_store; });
}

}  // namespace

bool Router::streams_body(const HttpRequest& request) const {
  auto target = request.target();
  auto parts = split_target(std::string_view(target.data(), target.size()));
  Lookup l = lookup(request.method(), parts.path);
  if (l.endpoint) return l.endpoint->options.streamed_body;
  if (l.prefix) return l.prefix->options.streamed_body;
  return fallback_options_.streamed_body;
}

bool Router::no_store(const HttpRequest& request) const {
  auto target = request.target();
  auto parts = split_target(std::string_view(target.data(), target.size()));
  Lookup l = lookup(request.method(), parts.path);
  // The endpoint has to be asked before the node: a matched route sets both, and a no-store
  // sibling method must not decide for it.
  if (l.endpoint) return l.endpoint->options.no_store;
  if (l.node) return node_no_store(l.node->endpoints);
  if (l.prefix) return l.prefix->options.no_store;
  return fallback_options_.no_store;
}

boost::asio::awaitable<HttpResponse> Router::dispatch(RequestContext& ctx) const {
  Lookup l = lookup(ctx.http().method(), ctx.path());
  HttpResponse res;
  // Lives outside the try and is set before the handler runs, so an error reply gets the header as
  // well.
  bool no_store = false;
  std::exception_ptr failure;
  try {
    switch (l.kind) {
      case Lookup::Kind::Route: {
        no_store = l.endpoint->options.no_store;
        std::vector<std::pair<std::string, std::string>> params;
        for (std::size_t i = 0; i < l.raw_params.size(); ++i) {
          // Decoding comes after matching, so an encoded slash cannot split a segment: "a%2Fb"
          // fills one parameter.
          std::string value = percent_decode(l.raw_params[i], false);
          if (!base::is_valid_utf8(value)) {
            throw Rejection(beast_http::status::bad_request,
                            "Invalid URL: path parameter is not valid UTF-8");
          }
          // Captures and names pair up by index, since both were gathered from left to right, one
          // for each parameter step on the way to this node.
          params.emplace_back(l.endpoint->param_names[i], std::move(value));
        }
        ctx.set_params(std::move(params));
        res = co_await l.endpoint->handler(ctx);
        break;
      }
      case Lookup::Kind::MethodNotAllowed: {
        no_store = node_no_store(l.node->endpoints);
        std::string allow;
        for (const auto& e : l.node->endpoints) {
          if (!allow.empty()) allow += ',';
          allow += beast_http::to_string(e.method);
          // HEAD is listed since the GET handler serves it: GET and POST, registered in that
          // order, give "GET,HEAD,POST".
          if (e.method == beast_http::verb::get) allow += ",HEAD";
        }
        res = HttpResponse{beast_http::status::method_not_allowed, 11};
        res.set(beast_http::field::allow, allow);
        break;
      }
      case Lookup::Kind::Prefix:
        no_store = l.prefix->options.no_store;
        res = co_await l.prefix->handler(ctx);
        break;
      case Lookup::Kind::Fallback:
        no_store = fallback_options_.no_store;
        if (fallback_) {
          res = co_await fallback_(ctx);
        } else {
          res = HttpResponse{beast_http::status::not_found, 11};
        }
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) res = reply_for_exception(failure, ctx.cancel_flag());
  if (no_store) no_store_layer(res);
  co_return res;
}

void no_store_layer(HttpResponse& response) {
  if (response.find(beast_http::field::cache_control) == response.end()) {
    response.set(beast_http::field::cache_control, "no-store");
  }
}

// Rethrows the stored exception to sort it by type. A Rejection keeps its own reply even when the
// flag is set; the other kinds check the flag first, because error_response would log an internal
// error, and answer a bare 503 instead.
HttpResponse reply_for_exception(std::exception_ptr error, const CancelFlag& cancel) {
  try {
    std::rethrow_exception(error);
  } catch (const Rejection& r) {
    return text_response(r.status(), r.text());
  } catch (const ApiError& e) {
    if (cancel.is_set()) return HttpResponse{beast_http::status::service_unavailable, 11};
    return error_response(e);
  } catch (const std::exception& e) {
    if (cancel.is_set()) return HttpResponse{beast_http::status::service_unavailable, 11};
    return error_response(ApiError::internal(e));
  } catch (...) {
    if (cancel.is_set()) return HttpResponse{beast_http::status::service_unavailable, 11};
    return error_response(ApiError::internal(std::string("unknown failure")));
  }
}

}  // namespace qm::http
