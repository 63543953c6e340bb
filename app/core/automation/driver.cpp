/*
 * Turns one request body into one reply body. handle() parses it, picks a window from the list
 * taken at that moment, waits for that window to come forward when the op is input, and hands the
 * Call to run(), which goes to the InputPort or to a slot stored by set(). Failures travel back to
 * handle() as exceptions and become "ok": false, so slots and input must be filled before requests
 * arrive.
 */
#include "core/automation/driver.h"

#include <algorithm>

namespace qm::desktop::automation {

Driver::Driver(std::shared_ptr<Executor> executor, DriverWindows& windows)
    : executor_(std::move(executor)), windows_(windows) {}

void Driver::set(std::string_view op, Operation operation) {
  // An op outside kOperations is dropped silently. A slot set for an input op is stored but not
  // reached, since run() tests isInput() first.
  if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end()) return;
  operations_[std::string(op)] = std::move(operation);
}

bool Driver::isInput(std::string_view op) {
  return op == "mouse" || op == "scroll" || op == "type" || op == "key";
}

Task<std::string> Driver::handle(std::string body) {
  auto request = Request::parse(body);
  if (!request) co_return serialise({{"error", kNotARequest}});
  const std::vector<TabRef> list = windows_.list();
  const auto index = selectWindow(request->integer("window"), list.size(),
                                  [&](std::size_t i) { return windows_.isKey(list[i]); });
  Call call{std::move(*request), index ? list[*index] : nullptr};
  // boolean() gives nothing for an absent or non-boolean field, so only a literal true skips the
  // activation.
  if (isInput(call.request.op) && call.request.boolean("noActivate") != true && call.window) {
    co_await bringForward(call.window);
  }
  nlohmann::json reply;
  try {
    std::optional<Fields> fields = co_await run(std::move(call));
    reply = {{"ok", true}};
    if (fields && fields->is_object()) {
      for (auto& [k, v] : fields->items()) reply[k] = std::move(v);
    }
  } catch (const std::exception& e) {
    reply = {{"ok", false}, {"error", e.what()}};
  }
  co_return serialise(reply);
}

Task<Fields> Driver::run(Call call) {
  // Copied, because call is moved into the operation while op is still compared below.
  const std::string op = call.request.op;
  if (isInput(op)) {
    if (!input_) throw Failure("synthesised input is not available");
    std::optional<Fields> fields;
    if (op == "mouse") fields = co_await input_->mouse(std::move(call));
    if (op == "scroll") fields = co_await input_->scroll(std::move(call));
    if (op == "type") fields = co_await input_->type(std::move(call));
    if (op == "key") fields = co_await input_->key(std::move(call));
    co_return fields.value_or(Fields::object());
  }
  const auto it = operations_.find(op);
  if (it == operations_.end()) throw Failure("unknown op " + op);
  std::optional<Fields> fields = co_await it->second(std::move(call));
  co_return fields.value_or(Fields::object());
}

Task<void> Driver::bringForward(TabRef tab) {
  if (!windows_.hasWindow(tab)) co_return;
  auto forward = [&] { return windows_.appActive() && windows_.isKey(tab); };
  if (forward()) co_return;
  windows_.bringForward(tab);
  // At 40 checks 25 ms apart the wait ends after about a second; running out raises nothing and
  // handle() goes on to the operation.
  for (int check = 0; check < kForwardChecks; ++check) {
    if (forward()) co_return;
    // A cancelled wait counts as a finished one.
    const bool slept = co_await sleep(kForwardPause);
    if (!slept) co_return;
  }
}

std::string Driver::serialise(const nlohmann::json& reply) {
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string Driver::replyBytes(std::string_view body) {
  // Content-Length counts bytes, not characters: {"a":"é"} in UTF-8 counts 10. The status is 200
  // for failed operations too; the client reads "ok" in the body.
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace qm::desktop::automation
