/*
 * Posts each report through its own heap-allocated Upload, which passes from upload to onSent to
 * onRead and deletes itself in finish. The timer only marks the Upload and cancels it; the pending
 * GIO call then fails and leads to finish. An Upload may outlast the uploader, so it holds a weak
 * reference to alive_ and stays silent once that has expired. Any HTTP status counts as an answer,
 * and judging it is left to the caller.
 */
#include "gtk/soup_report_uploader.h"

#include <libsoup/soup.h>

namespace qm::desktop {

namespace {

struct Upload {
  std::function<void(UploadReply)> done;
  std::weak_ptr<bool> alive;
  SoupMessage* message = nullptr;
  GInputStream* stream = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  bool timedOut = false;
  // Exactly the limit, with no spare byte: a longer reply is cut there and still delivered.
  std::string buffer = std::string(ReportUploader::kReplyLimit, '\0');
  std::chrono::seconds timeout{0};

  ~Upload() {
    if (timer) g_source_remove(timer);
    if (stream) g_object_unref(stream);
    if (message) g_object_unref(message);
    g_object_unref(cancel);
  }
  void finish(UploadReply reply) {
    auto fn = std::move(done);
    // Read before the deletion, since `alive` is a member too.
    const bool answer = !alive.expired();
    delete this;
    if (answer && fn) fn(std::move(reply));
  }
  void fail(GError* error) {
    std::string text = error ? error->message : "The connection failed.";
    // The time-out wins over the GLib error, which would only say that the operation was
    // cancelled.
    if (timedOut) {
      text = "The request timed out after " + std::to_string(timeout.count()) + " seconds.";
    }
    g_clear_error(&error);
    finish({std::nullopt, {}, std::move(text)});
  }
};

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* up = static_cast<Upload*>(data);
  gsize count = 0;
  GError* error = nullptr;
  const int status = static_cast<int>(soup_message_get_status(up->message));
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &count, &error)) {
    // The status came; a body cut short still tells what the site said.
    g_clear_error(&error);
    if (up->timedOut) {
      up->fail(nullptr);
      return;
    }
    // The partial body is dropped and the status kept: a 500 whose connection breaks midway
    // answers as 500 with an empty body.
    count = 0;
  }
  up->buffer.resize(count);
  up->finish({status, std::move(up->buffer), {}});
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* up = static_cast<Upload*>(data);
  GError* error = nullptr;
  up->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!up->stream) {
    up->fail(error);
    return;
  }
  g_input_stream_read_all_async(up->stream, up->buffer.data(), up->buffer.size(),
                                G_PRIORITY_DEFAULT, up->cancel, onRead, up);
}

}  // namespace

SoupReportUploader::SoupReportUploader(std::chrono::seconds timeout)
    // The timer below bounds the whole exchange; the session's own limit on
    // each read would cut it short with a vaguer text.
    : session_(soup_session_new()),
      timeout_(timeout) {}

SoupReportUploader::~SoupReportUploader() {
  *alive_ = false;
  // Must expire before the abort, so that completions it brings about find no one to answer. The
  // Uploads are not freed here; each frees itself in finish.
  alive_.reset();
  soup_session_abort(session_);
  g_object_unref(session_);
}

void SoupReportUploader::upload(UploadRequest request, std::function<void(UploadReply)> done) {
  auto* up = new Upload;
  up->done = std::move(done);
  up->alive = alive_;
  up->timeout = timeout_;
  up->message = soup_message_new("POST", request.url.c_str());
  if (!up->message) {
    up->finish({std::nullopt, {}, "The address is not valid."});
    return;
  }
  soup_message_add_flags(up->message, SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* headers = soup_message_get_request_headers(up->message);
  std::string type;
  for (const auto& [name, value] : request.headers) {
    // Held back because the content type is passed along with the body below. The comparison
    // ignores case, and the last such header wins.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      type = value;
    } else {
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
  }
  // The bytes borrow this string's storage instead of copying it, so it lives on the heap until
  // the last reference to them goes.
  auto* body = new std::string(std::move(request.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             +[](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  soup_message_set_request_body_from_bytes(up->message, type.empty() ? nullptr : type.c_str(),
                                           bytes);
  g_bytes_unref(bytes);
  // The whole exchange is bounded, not each read.
  up->timer = g_timeout_add_seconds(
      static_cast<guint>(timeout_.count()),
      +[](gpointer data) -> gboolean {
        auto* u = static_cast<Upload*>(data);
        u->timer = 0;
        // Set before cancelling, so that fail finds it when the cancelled call completes.
        u->timedOut = true;
        g_cancellable_cancel(u->cancel);
        return G_SOURCE_REMOVE;
      },
      up);
  // The same cancellable goes to the body read in onSent, so one timer covers both stages.
  soup_session_send_async(session_, up->message, G_PRIORITY_DEFAULT, up->cancel, onSent, up);
}

}  // namespace qm::desktop
