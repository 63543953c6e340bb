/*
 * Assembles two scripts that carry messages between a page and the app. The page script gives each
 * message an id, keeps its promise in a map and dispatches a "-request" event; the relay script
 * passes the message to the native handler and sends the outcome back in a "-reply" event with the
 * same id. Both take the event names from kHandlerName, so they must be built with the same value.
 * C++ values enter the scripts only as literals made by js_string_literal().
 */
#include "core/bridge/bridge_script.h"

#include <cstdio>

#include "base/utf8.h"

namespace qm::desktop::bridge {
namespace {

// Returns at once in a document that has the bridge already, so a second run of
// the script leaves the first object in place.
constexpr std::string_view kHead = R"js((() => {
  "use strict";
  if (window.__veldmarkApp) return;
  const name = )js";

// Messages travel as DOM events with JSON text: the only thing that crosses
// from the page's world into the relay's. The originals are taken now, before
// any page script can replace them.
constexpr std::string_view kMiddle = R"js(;
  const doc = document;
  const stringify = JSON.stringify, parse = JSON.parse;
  const Request = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const waiting = new Map();
  let next = 0;
  doc.addEventListener(name + "-reply", (event) => {
    let reply;
    try { reply = parse(event.detail); } catch (_) { return; }
    const pending = reply && waiting.get(reply.id);
    if (!pending) return;
    waiting.delete(reply.id);
    if (reply.ok) pending.resolve(reply.value);
    else pending.reject(new Error(String(reply.error)));
  });
  const post = (message) => new Promise((resolve, reject) => {
    const id = ++next;
    let detail;
    try { detail = stringify({ id, message }); } catch (error) { reject(error); return; }
    waiting.set(id, { resolve, reject });
    dispatch.call(doc, new Request(name + "-request", { detail }));
  });
  const call = (message) => post(message).then(() => undefined);
  const app = Object.freeze({
    version: )js";

// The leading comma ends the version property begun in kMiddle; the piece stops where the platform
// literal must follow.
constexpr std::string_view kTailStart = R"js(,
    platform: )js";

// The error sources: a burst of layout-loop warnings or aborted fetches would
// use up the budget of 100 reports, so they are skipped.
constexpr std::string_view kTailRest = R"js(,
    openSettings: () => call({ type: "openSettings" }),
    reportProblem: () => call({ type: "reportProblem" }),
  });
  window.__veldmarkApp = app;

  if (window.webkit === undefined) {
    const handlers = {};
    handlers[name] = Object.freeze({ postMessage: (message) => post(message) });
    try {
      Object.defineProperty(window, "webkit", {
        value: Object.freeze({ messageHandlers: Object.freeze(handlers) }),
      });
    } catch (_) {}
  }

  const own = navigator.clipboard;
  const bound = (member) =>
    own && typeof own[member] === "function" ? own[member].bind(own) : undefined;
  try {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: (text) => call({ type: "copy", text: String(text) }),
        readText: bound("readText"),
        write: bound("write"),
        read: bound("read"),
      },
    });
  } catch (_) {}

  let reports = 0;
  const report = (kind, message, stack) => {
    if (reports >= 100) return;
    reports++;
    try {
      post({
        type: "pageError",
        kind,
        message: String(message).slice(0, 2000),
        stack: String(stack === undefined || stack === null ? "" : stack).slice(0, 4000),
        url: location.href,
      }).catch(() => {});
    } catch (_) {}
  };
  window.addEventListener("error", (event) => {
    try {
      const message = event.message;
      if (typeof message === "string" && message.startsWith("ResizeObserver loop")) return;
      const error = event.error;
      const stack = error && error.stack
        ? error.stack
        : [event.filename, event.lineno, event.colno].join(":");
      report("error", message, stack);
    } catch (_) {}
  });
  window.addEventListener("unhandledrejection", (event) => {
    try {
      const reason = event.reason;
      if (reason && reason.name === "AbortError") return;
      report("unhandled rejection", reason && reason.message ? reason.message : reason,
             reason ? reason.stack : undefined);
    } catch (_) {}
  });
  const ownError = console.error.bind(console);
  console.error = (...args) => {
    ownError(...args);
    try {
      const text = args.map((a) => (a instanceof Error ? a.message : String(a))).join(" ");
      const first = args.find((a) => a instanceof Error);
      report("console.error", text, first ? first.stack : undefined);
    } catch (_) {}
  };
})();
)js";

// Takes hold of the native handlers as soon as the relay starts, and stops before the value of
// name, which relay_script() supplies.
constexpr std::string_view kRelayHead = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const name = )js";

// Without a native handler the relay registers no listener. If postMessage throws, the error
// answer is dispatched while the page's own dispatch call is still running, so the page has to
// enter the id in its map before dispatching, as post() does. Otherwise Promise.resolve() accepts
// a plain value or a promise, and the answer follows later. Each message carries both the current
// address and the one saved at load, because the current one can change through history calls.
// Requests that are not JSON text of an object are dropped unanswered.
constexpr std::string_view kRelayTail = R"js(;
  const handler = handlers && handlers[name];
  if (!handler) return;
  // The address the document was loaded from; a history push cannot change it.
  const loaded = location.href;
  const doc = document;
  const answer = (id, reply) => {
    reply.id = id;
    doc.dispatchEvent(new CustomEvent(name + "-reply", { detail: JSON.stringify(reply) }));
  };
  const text = (error) =>
    String(error && error.message !== undefined ? error.message : error);
  doc.addEventListener(name + "-request", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    let request;
    try { request = JSON.parse(detail); } catch (_) { return; }
    if (!request || typeof request !== "object") return;
    const id = request.id;
    let sent;
    try { sent = handler.postMessage({ url: location.href, loaded, body: request.message }); } catch (error) {
      answer(id, { ok: false, error: text(error) });
      return;
    }
    Promise.resolve(sent).then((value) => answer(id, { ok: true, value }),
                               (error) => answer(id, { ok: false, error: text(error) }));
  });
})();
)js";

}  // namespace

// Returns the literal with its surrounding quotes, so callers insert it into script source as it
// is: a"b becomes "a\"b". Without the escapes, a quote or backslash in the text could end the
// literal early or change its meaning.
std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::decode_utf8(text, pos);
    // Advances by the decoded sequence, not by one byte, so a multi-byte character is examined and
    // written back as a whole.
    pos += step.length;
    const char32_t c = step.code_point;
    if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      // The backslash needs its own case; left bare, it would combine with the next character into
      // an escape.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      base::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

// The pieces form a single function expression and are valid script only in this order, with a
// literal filling each gap: the handler name, then the version, then the platform. The later
// pieces use post() and call() from kMiddle, which are local to that function.
std::string page_script(std::string_view version) {
  std::string script;
  script += kHead;
  script += js_string_literal(kHandlerName);
  script += kMiddle;
  script += js_string_literal(version);
  script += kTailStart;
  script += js_string_literal(kPlatform);
  // This piece adds the remaining app methods, a window.webkit object where none exists, the
  // clipboard replacement and the error reports. Reports stop after 100 per document, with the
  // message cut to 2000 characters and the stack to 4000. A rejected report is caught on the spot;
  // left alone, it would raise "unhandledrejection" and cause another report. console.error calls
  // the original first, so logging works even if reporting fails.
  script += kTailRest;
  return script;
}

// Needs just the handler name, which selects the native handler and forms the event names that the
// page script listens for and sends.
std::string relay_script() {
  std::string script;
  script += kRelayHead;
  script += js_string_literal(kHandlerName);
  script += kRelayTail;
  return script;
}

}  // namespace qm::desktop::bridge
