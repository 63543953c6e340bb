/*
 * Fetches a feed with one asynchronous GET on the GLib main loop. A heap-allocated Read carries
 * each request from read through onSent and onRead, and every way out ends in one finish, which
 * deletes it and then answers. The timer never finishes a Read itself: it cancels, and the pending
 * GIO call then reports the failure, so the Read is not freed under a running operation. A "file:"
 * address is read at once and only its answer waits for the loop.
 */
#include "gtk/soup_feed_reader.h"

#include <libsoup/soup.h>

#include <memory>

namespace qm::desktop {
namespace {

struct Read {
  std::function<void(FeedReader::Result)> done;
  SoupMessage* message = nullptr;
  GInputStream* stream = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  // The extra byte tells a full record from one that is too long: with a limit of 65536, a count
  // of 65536 is accepted and 65537 is refused.
  std::string buffer = std::string(FeedReader::kLimit + 1, '\0');

  ~Read() {
    if (timer) g_source_remove(timer);
    if (stream) g_object_unref(stream);
    if (message) g_object_unref(message);
    g_object_unref(cancel);
  }
  // The callback is moved out first because it is a member, and runs after the deletion, so it may
  // start another read.
  void finish(FeedReader::Result result) {
    auto fn = std::move(done);
    delete this;
    fn(std::move(result));
  }
  void fail(GError* error, const char* fallback) {
    std::string text = error ? error->message : fallback;
    // Only the timer triggers this cancellable, so a cancelled read is one that ran out of time.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      text = "The update feed did not answer within 30 seconds.";
    }
    g_clear_error(&error);
    finish({std::nullopt, text});
  }
};

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<Read*>(data);
  gsize count = 0;
  GError* error = nullptr;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &count, &error)) {
    read->fail(error, "The update feed could not be read.");
    return;
  }
  if (count > FeedReader::kLimit) {
    read->finish({std::nullopt, "The update record is larger than 64 KiB."});
    return;
  }
  // Drops the zero padding after the bytes that arrived.
  read->buffer.resize(count);
  read->finish({std::move(read->buffer), {}});
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<Read*>(data);
  GError* error = nullptr;
  read->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!read->stream) {
    read->fail(error, "The update feed could not be reached.");
    return;
  }
  const guint status = soup_message_get_status(read->message);
  // Redirects are not followed, so a 301 also ends here as a failure.
  if (status < 200 || status > 299) {
    read->finish(
        {std::nullopt, "The update feed answered with status " + std::to_string(status) + "."});
    return;
  }
  // GIO writes straight into the buffer, so it must not be resized or moved until onRead.
  g_input_stream_read_all_async(read->stream, read->buffer.data(), read->buffer.size(),
                                G_PRIORITY_DEFAULT, read->cancel, onRead, read);
}

}  // namespace

SoupFeedReader::SoupFeedReader()
    : session_(soup_session_new_with_options("timeout", static_cast<guint>(kTimeout.count()),
                                             nullptr)) {}

SoupFeedReader::~SoupFeedReader() { g_object_unref(session_); }

void SoupFeedReader::read(const std::string& url, std::function<void(Result)> done) {
  if (url.starts_with("file:")) {
    auto result = FileFeedReader::readNow(url);
    // Queued so that `done` does not run inside the caller's own call. The destroy function frees
    // the pair even if the source is removed before it runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* pending = static_cast<std::pair<std::function<void(Result)>, Result>*>(data);
          pending->first(std::move(pending->second));
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::function<void(Result)>, Result>(std::move(done), std::move(result)),
        +[](gpointer data) {
          delete static_cast<std::pair<std::function<void(Result)>, Result>*>(data);
        });
    return;
  }
  auto* read = new Read;
  read->done = std::move(done);
  read->message = soup_message_new("GET", url.c_str());
  if (!read->message) {
    read->finish({std::nullopt, "The update feed address is not valid: " + url});
    return;
  }
  soup_message_add_flags(read->message, SOUP_MESSAGE_NO_REDIRECT);
  // The whole read, not each step, is bounded.
  read->timer = g_timeout_add_seconds(
      static_cast<guint>(kTimeout.count()),
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Read*>(data);
        // The source ends by returning G_SOURCE_REMOVE; zero keeps the destructor from removing it
        // again.
        r->timer = 0;
        g_cancellable_cancel(r->cancel);
        return G_SOURCE_REMOVE;
      },
      read);
  soup_session_send_async(session_, read->message, G_PRIORITY_DEFAULT, read->cancel, onSent, read);
}

}  // namespace qm::desktop
