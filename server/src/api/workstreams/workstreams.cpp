/*
 * Turns workstream requests into database jobs and JSON replies. Body and query types hold the
 * parsed input, handlers check it and build a closure, and `on_main_db` runs that closure with a
 * connection. Handlers replying with one changed ticket or project mostly go through
 * `ticket_write` or `project_write`, which settle the order: job, 404 check, event, reply. The
 * `write_*` functions append JSON to one shared output string, so a key must be followed at once
 * by its value. The ticket list is the exception to building the whole reply first:
 * `TicketListBody` produces it in pieces.
 */
#include "api/workstreams/workstreams.h"

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/blocking.h"
#include "api/db_jobs.h"
#include "base/api_error.h"
#include "base/timestamp.h"
#include "base/whitespace.h"
#include "events/events.h"
#include "http/body_stream.h"
#include "http/json_string_array.h"
#include "http/json_text.h"
#include "http/responses.h"
#include "workstreams/claims.h"
#include "workstreams/projects.h"
#include "workstreams/ticket_writes.h"
#include "workstreams/tickets.h"

namespace qm::api::workstreams {

namespace {

namespace beast_http = boost::beast::http;
using json_fields::JsonObject;

// Call it only once the job has returned, so that a client reading again on the event finds the
// change.
void announce(const state::AppState& state) {
  // No page listening is not a failure: the event is simply dropped.
  state.events.send(events::ChangeEvent(events::ChangeEvent::WorkstreamsChanged{}));
}

// A position that is not finite (a row holding 1e999) has no JSON number: it is
// written as null so that the rest of the board still shows.
void write_position_field(JsonObject& obj, double position) {
  // The key is already out when the branch is taken, so both branches must append exactly one
  // value.
  json_fields::write_key(obj, "position");
  if (std::isfinite(position)) {
    json_fields::write_f64(obj.out, position);
  } else {
    obj.out.append("null");
  }
}

// Repeats the four keys of `write_project` and adds two counts. A key added to one of the two
// functions does not appear in the other.
void write_project_item(std::string& out, const ws::ProjectListItem& item) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "id", item.project.id);
  json_fields::write_str_field(obj, "name", item.project.name);
  json_fields::write_str_field(obj, "color", item.project.color);
  json_fields::write_str_field(obj, "created_at", item.project.created_at);
  json_fields::write_i64_field(obj, "ticket_count", item.ticket_count);
  json_fields::write_i64_field(obj, "open_count", item.open_count);
  json_fields::end_object(obj);
}

// The list's body, written a few tickets at a time as the client reads it, so
// that a board of tens of megabytes never sits in memory as one text.
class TicketListBody final : public http::BodySource {
 public:
  // Takes ownership of the tickets, because the body is read after the handler that loaded them
  // has finished.
  explicit TicketListBody(std::vector<ws::Ticket> tickets) : tickets_(std::move(tickets)) {}
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  // Returns a view into `piece_`, valid only until the following call clears that string. An empty
  // view means the end. An empty board still gives one piece, {"tickets":[]}, because the opening
  // and the closing are both written by the first call.
  std::string_view next() override {
    piece_.clear();
    if (done_) return {};
    // Written once: the opening is far below the piece size, so a first call with tickets writes
    // at least one and moves `next_` past 0.
    if (next_ == 0) piece_.append(R"({"tickets":[)");
    // The size is tested before a ticket is added, so a piece may pass the limit by up to one
    // ticket. With tickets of 40 KiB, the first leaves about 40 KiB, which is under 64, so a
    // second is added and the piece ends near 80 KiB.
    while (next_ < tickets_.size() && piece_.size() < kPieceBytes) {
      // The comma goes before a ticket and depends on the overall index, so it is also right where
      // a new piece begins, and none trails at the end.
      if (next_ > 0) piece_.push_back(',');
      write_ticket(piece_, tickets_[next_++]);
    }
    // The closing joins the piece with the last ticket. `done_` then makes the next call report
    // the end instead of closing the list again.
    if (next_ == tickets_.size()) {
      piece_.append("]}");
      done_ = true;
    }
    return piece_;
  }

 private:
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  std::vector<ws::Ticket> tickets_;
  std::size_t next_ = 0;
  bool done_ = false;
  // A member rather than a local, because the returned view must outlive the call.
  std::string piece_;
};

// The 11 is Beast's notation for HTTP/1.1.
http::HttpResponse no_content() { return http::HttpResponse{beast_http::status::no_content, 11}; }

// A missing key, a null and a value of another type all give nothing, so callers need only one
// fallback.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An artifact attached twice is the request's fault, not the server's; the
// refusal's text names the artifact.
template <class F>
auto refusing_attached_twice(F write) -> decltype(write()) {
  // Used inside the database job, so the conflict leaves the job as an exception and the code
  // after it, including the event, is skipped. The return type follows `write`, which lets ticket
  // creation and entry creation share it.
  try {
    return write();
  } catch (const ws::ArtifactAlreadyAttached& e) {
    throw ApiError::conflict(e.what());
  }
}

// The routes that change one ticket: `work` gives it as stored (none: 404),
// then the event goes out and the reply is {"ticket": …}.
template <class F>
boost::asio::awaitable<http::HttpResponse> ticket_write(std::shared_ptr<state::AppState> state, F work) {
  // `work` must return an optional ticket. An exception thrown in it, such as a claim conflict,
  // passes through here before anything is announced.
  std::optional<ws::Ticket> ticket = co_await on_main_db(*state, std::move(work));
  if (!ticket) throw ApiError::not_found("ticket not found");
  announce(*state);
  co_return ticket_json_response(*ticket);
}

// The same for the routes that reply {"project": …}.
template <class F>
boost::asio::awaitable<http::HttpResponse> project_write(std::shared_ptr<state::AppState> state, F work) {
  // Creation has no "not found" case but wraps its project in an optional to fit this helper.
  std::optional<ws::Project> project = co_await on_main_db(*state, std::move(work));
  if (!project) throw ApiError::not_found("project not found");
  announce(*state);
  co_return project_json_response(*project);
}

// Shared by the list filter, the status route and new entries, so an unknown word gets the same
// refusal in all three. The text is parsed as sent, without trimming.
ws::TicketStatus require_status(const std::string& text) {
  auto status = ws::parse_status(text);
  if (!status) throw ApiError::bad_request("invalid status: " + text);
  return *status;
}

}  // namespace

TicketListQuery TicketListQuery::from_query(http::QueryReader& q) {
  TicketListQuery out;
  out.status = q.optional_str("status");
  out.available = q.optional_bool("available");
  out.project_id = q.optional_str("project_id");
  return out;
}

CreateTicketBody CreateTicketBody::from_json(http::JsonObjectReader& r) {
  CreateTicketBody b;
  b.title = r.required_str("title");
  b.body = r.defaulted_str("body").value_or("");
  b.labels = r.defaulted_str_list("labels").value_or(std::vector<std::string>{});
  b.project_id = r.optional_str("project_id");
  b.author = r.optional_str("author");
  b.author_id = r.optional_str("author_id");
  // The elements are copied, so the body does not depend on the reader's array after parsing.
  if (const nlohmann::json* list = r.optional_array("artifacts")) {
    b.artifacts.assign(list->begin(), list->end());
  }
  return b;
}

NextQuery NextQuery::from_query(http::QueryReader& q) { return NextQuery{q.optional_str("claim")}; }

SetStatusBody SetStatusBody::from_json(http::JsonObjectReader& r) {
  return SetStatusBody{r.required_str("status")};
}

// Fields that were not given stay empty optionals and reach `ws::edit_ticket` in that form,
// distinct from an empty text or an empty label list.
UpdateTicketBody UpdateTicketBody::from_json(http::JsonObjectReader& r) {
  UpdateTicketBody b;
  b.title = r.optional_str("title");
  b.body = r.optional_str("body");
  b.labels = r.optional_str_list("labels");
  b.project_id = r.optional_str("project_id");
  b.position = r.optional_f64("position");
  return b;
}

// Kind, author and status stay plain text here; `add_entry` checks the words and words the
// refusals.
AddEntryBody AddEntryBody::from_json(http::JsonObjectReader& r) {
  AddEntryBody b;
  b.kind = r.required_str("kind");
  b.author = r.required_str("author");
  b.author_id = r.optional_str("author_id");
  b.body = r.defaulted_str("body").value_or("");
  b.status = r.optional_str("status");
  if (const nlohmann::json* list = r.optional_array("artifacts")) {
    b.artifacts.assign(list->begin(), list->end());
  }
  return b;
}

AgentBody AgentBody::from_json(http::JsonObjectReader& r) {
  return AgentBody{r.required_str("agent_id")};
}

// Claim, heartbeat and release all pass through here, so " a1 " and "a1" name the same holder. The
// result is an own string because the trimmed view points into the caller's text.
std::string require_agent_id(std::string_view text) {
  const std::string_view id = base::trim_unicode_whitespace(text);
  if (id.empty()) throw ApiError::bad_request("agent_id is required");
  return std::string(id);
}

CreateProjectBody CreateProjectBody::from_json(http::JsonObjectReader& r) {
  CreateProjectBody b;
  b.name = r.required_str("name");
  b.color = r.optional_str("color");
  return b;
}

UpdateProjectBody UpdateProjectBody::from_json(http::JsonObjectReader& r) {
  UpdateProjectBody b;
  b.name = r.optional_str("name");
  b.color = r.optional_str("color");
  return b;
}

// Reads the same seven keys that `write_artifact` writes, which lets a client send back a
// descriptor it received. Renaming a key on one side breaks that round trip.
std::vector<ws::ArtifactInput> artifact_values(const std::vector<nlohmann::json>& values) {
  std::vector<ws::ArtifactInput> out;
  for (const nlohmann::json& v : values) {
    if (!v.is_object()) continue;
    auto url = string_member(v, "url");
    if (!url) continue;
    ws::ArtifactInput a;
    a.type = ws::artifact_type_from_text(string_member(v, "type").value_or(""));
    // The url is copied as the fallback name here and must not be moved out until the next line.
    a.name = string_member(v, "name").value_or(*url);
    a.url = std::move(*url);
    a.id = string_member(v, "id");
    a.mime = string_member(v, "mime");
    a.created_at = string_member(v, "created_at");
    if (auto it = v.find("size"); it != v.end()) {
      // Tested first because the JSON library also counts unsigned values as integers, and a large
      // one read as signed would turn negative. 9223372036854775807 is kept; 9223372036854775808
      // leaves the size empty, but the artifact itself is still added.
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          a.size = static_cast<std::int64_t>(u);
        }
      } else if (it->is_number_integer()) {
        // In parsed JSON this branch gets negative integers such as -5. A number with a fraction
        // part, even 12.0, matches neither branch and leaves the size empty.
        a.size = it->get<std::int64_t>();
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The upload route writes its reply with this function too, so a change here alters that route's
// descriptors as well as those inside entries.
void write_artifact(std::string& out, const ws::Artifact& a) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "id", a.id);
  json_fields::write_str_field(obj, "type", ws::to_text(a.type));
  json_fields::write_str_field(obj, "name", a.name);
  json_fields::write_str_field(obj, "url", a.url);
  json_fields::write_opt_str_field(obj, "mime", a.mime);
  json_fields::write_opt_i64_field(obj, "size", a.size);
  json_fields::write_str_field(obj, "created_at", a.created_at);
  json_fields::end_object(obj);
}

// Used both within a ticket's entries and for the separate "entry" of the `add_entry` reply, so
// the two have the same form.
void write_entry(std::string& out, const ws::TicketEntry& e) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "id", e.id);
  json_fields::write_str_field(obj, "ticket_id", e.ticket_id);
  json_fields::write_str_field(obj, "author", ws::to_text(e.author));
  json_fields::write_opt_str_field(obj, "author_id", e.author_id);
  json_fields::write_str_field(obj, "kind", ws::to_text(e.kind));
  json_fields::write_str_field(obj, "body", e.body);
  json_fields::write_array_field(obj, "artifacts", e.artifacts, write_artifact);
  json_fields::write_str_field(obj, "created_at", e.created_at);
  json_fields::end_object(obj);
}

void write_ticket(std::string& out, const ws::Ticket& t) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "id", t.id);
  json_fields::write_str_field(obj, "title", t.title);
  json_fields::write_str_field(obj, "status", ws::to_text(t.status));
  json_fields::write_str_field(obj, "project_id", t.project_id);
  json_fields::write_key(obj, "labels");
  // Writes to the raw output, which is why the key had to be written by hand on the line before.
  json::write_string_array(t.labels, obj.out);
  if (t.lock) {
    // A held lock becomes an object and a free ticket gets null, so clients can test the value
    // without checking whether the key exists.
    json_fields::write_object_field(obj, "lock", [&](JsonObject& lock) {
      json_fields::write_str_field(lock, "agent_id", t.lock->agent_id);
      json_fields::write_str_field(lock, "acquired_at", t.lock->acquired_at);
      json_fields::write_str_field(lock, "expires_at", t.lock->expires_at);
    });
  } else {
    json_fields::write_null_field(obj, "lock");
  }
  json_fields::write_array_field(obj, "entries", t.entries, write_entry);
  write_position_field(obj, t.position);
  json_fields::write_str_field(obj, "created_at", t.created_at);
  json_fields::write_str_field(obj, "updated_at", t.updated_at);
  json_fields::end_object(obj);
}

void write_project(std::string& out, const ws::Project& p) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "id", p.id);
  json_fields::write_str_field(obj, "name", p.name);
  json_fields::write_str_field(obj, "color", p.color);
  json_fields::write_str_field(obj, "created_at", p.created_at);
  json_fields::end_object(obj);
}

// Wraps the bare ticket object under its key; `write_ticket` alone has no wrapper, so it can also
// serve as a list element.
http::HttpResponse ticket_json_response(const ws::Ticket& ticket) {
  return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_key(obj, "ticket");
    write_ticket(obj.out, ticket);
  });
}

http::HttpResponse project_json_response(const ws::Project& project) {
  return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_key(obj, "project");
    write_project(obj.out, project);
  });
}

boost::asio::awaitable<http::HttpResponse> list_projects(std::shared_ptr<state::AppState> state) {
  auto work = [](sqlite::Connection& conn) { return ws::list_projects(conn); };
  const std::vector<ws::ProjectListItem> items = co_await on_main_db(*state, std::move(work));
  co_return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_array_field(obj, "projects", items, write_project_item);
  });
}

boost::asio::awaitable<http::HttpResponse> create_project(std::shared_ptr<state::AppState> state,
                                                    CreateProjectBody body) {
  // Trimmed before the test, so a name of only spaces is refused, and the trimmed form is what
  // gets stored.
  std::string name(base::trim_unicode_whitespace(body.name));
  if (name.empty()) throw ApiError::bad_request("name is required");
  auto work = [name = std::move(name), color = std::move(body.color)](sqlite::Connection& conn) {
    return std::optional(ws::create_project(conn, name, color));
  };
  co_return co_await project_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> update_project(std::shared_ptr<state::AppState> state,
                                                    std::string id, UpdateProjectBody body) {
  auto work = [id = std::move(id), body = std::move(body)](sqlite::Connection& conn) {
    // An empty result becomes the 404 in `project_write`; no separate lookup is made beforehand.
    return ws::update_project(conn, id, body.name, body.color);
  };
  co_return co_await project_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> delete_project(std::shared_ptr<state::AppState> state,
                                                    std::string id) {
  // Refused before the database is touched. Deleting a project moves its tickets to this one, so
  // it has to remain.
  if (id == ws::kInboxId) throw ApiError::bad_request("the Inbox project cannot be deleted");
  auto work = [id = std::move(id)](sqlite::Connection& conn) { return ws::delete_project(conn, id); };
  const bool deleted = co_await on_main_db(*state, std::move(work));
  // Tested before the event, so deleting an id that is already gone gives a 404 and announces
  // nothing.
  if (!deleted) throw ApiError::not_found("project not found");
  announce(*state);
  co_return no_content();
}

boost::asio::awaitable<http::HttpResponse> list_tickets(std::shared_ptr<state::AppState> state,
                                                  TicketListQuery query) {
  ws::TicketFilter filter;
  // An unknown status is refused before a job is started.
  if (query.status) filter.status = require_status(*query.status);
  // Leaving out `available` means the same as sending false.
  filter.available = query.available.value_or(false);
  filter.project_id = std::move(query.project_id);
  auto work = [filter = std::move(filter)](sqlite::Connection& conn) {
    // The clock is read when the job runs, not when the request arrived, so waiting for the job
    // does not make the time stale.
    return ws::list_tickets(conn, filter, base::now_rfc3339());
  };
  std::vector<ws::Ticket> tickets = co_await on_main_db(*state, std::move(work));
  // All tickets are loaded before the streamed body is attached. A database failure therefore
  // still becomes an ordinary error reply rather than a list cut short.
  http::HttpResponse res = http::json_body_response("");
  http::set_body_source(res, std::make_shared<TicketListBody>(std::move(tickets)));
  co_return res;
}

boost::asio::awaitable<http::HttpResponse> get_ticket(std::shared_ptr<state::AppState> state,
                                                std::string id) {
  auto work = [id = std::move(id)](sqlite::Connection& conn) { return ws::get_ticket(conn, id); };
  const std::optional<ws::Ticket> ticket = co_await on_main_db(*state, std::move(work));
  if (!ticket) throw ApiError::not_found("ticket not found");
  co_return ticket_json_response(*ticket);
}

boost::asio::awaitable<http::HttpResponse> create_ticket(std::shared_ptr<state::AppState> state,
                                                   CreateTicketBody body) {
  ws::NewTicket ticket;
  // The emptiness test below works on the trimmed title, so "  " is refused and " Fix " is stored
  // as "Fix".
  ticket.title = std::string(base::trim_unicode_whitespace(body.title));
  if (ticket.title.empty()) throw ApiError::bad_request("title is required");
  ticket.body = std::move(body.body);
  ticket.labels = std::move(body.labels);
  ticket.project_id = std::move(body.project_id);
  // An absent author goes in as empty text and nothing is refused here, whereas `add_entry`
  // refuses an author that `ws::parse_author` does not know.
  ticket.author = ws::author_from_text(body.author.value_or(""));
  ticket.author_id = std::move(body.author_id);
  ticket.artifacts = artifact_values(body.artifacts);
  auto work = [ticket = std::move(ticket)](sqlite::Connection& conn) {
    // The optional is never empty here; it only gives the result the form `ticket_write` expects.
    return std::optional(refusing_attached_twice([&] { return ws::create_ticket(conn, ticket); }));
  };
  co_return co_await ticket_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> update_ticket(std::shared_ptr<state::AppState> state,
                                                   std::string id, UpdateTicketBody body) {
  // Filled by position. Title and body have the same type, so swapping them would still compile.
  ws::TicketEdit edit{std::move(body.title), std::move(body.body), std::move(body.labels),
                      std::move(body.project_id), body.position};
  auto work = [id = std::move(id), edit = std::move(edit)](sqlite::Connection& conn) {
    return ws::edit_ticket(conn, id, edit);
  };
  co_return co_await ticket_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> delete_ticket(std::shared_ptr<state::AppState> state,
                                                   std::string id) {
  auto work = [id = std::move(id)](sqlite::Connection& conn) { return ws::delete_ticket(conn, id); };
  const bool deleted = co_await on_main_db(*state, std::move(work));
  // As with projects, a false result ends the request before the event.
  if (!deleted) throw ApiError::not_found("ticket not found");
  announce(*state);
  co_return no_content();
}

boost::asio::awaitable<http::HttpResponse> set_status(std::shared_ptr<state::AppState> state,
                                                std::string id, SetStatusBody body) {
  // Parsed outside the job, so a bad word costs no database work and the closure carries only the
  // checked value.
  const ws::TicketStatus status = require_status(body.status);
  auto work = [id = std::move(id), status](sqlite::Connection& conn) {
    return ws::change_status(conn, id, status);
  };
  co_return co_await ticket_write(std::move(state), std::move(work));
}

// Does not use `ticket_write`, because the reply carries both the ticket and the new entry and the
// event depends on the result. Author, kind and status are checked in that order, so a request
// with several bad words is told only of the first.
boost::asio::awaitable<http::HttpResponse> add_entry(std::shared_ptr<state::AppState> state, std::string id,
                                               AddEntryBody body) {
  ws::NewEntry entry;
  const auto author = ws::parse_author(body.author);
  if (!author) throw ApiError::bad_request("author must be 'user' or 'agent'");
  entry.author = *author;
  const auto kind = ws::parse_kind(body.kind);
  if (!kind) throw ApiError::bad_request("invalid kind: " + body.kind);
  entry.kind = *kind;
  // Without a status in the request, the entry's field keeps its initial value.
  if (body.status) entry.status = require_status(*body.status);
  entry.author_id = std::move(body.author_id);
  entry.body = std::move(body.body);
  entry.artifacts = artifact_values(body.artifacts);
  auto work = [id = std::move(id), entry = std::move(entry)](sqlite::Connection& conn) {
    return refusing_attached_twice([&] { return ws::add_entry(conn, id, entry); });
  };
  const std::optional<ws::AddedEntry> added = co_await on_main_db(*state, std::move(work));
  if (!added) throw ApiError::not_found("ticket not found");
  // A result marked as replayed gets the full reply but no event.
  if (!added->replayed) announce(*state);
  co_return http::json_object_response([&](JsonObject& obj) {
    json_fields::write_key(obj, "ticket");
    write_ticket(obj.out, added->ticket);
    json_fields::write_key(obj, "entry");
    write_entry(obj.out, added->entry);
  });
}

boost::asio::awaitable<http::HttpResponse> claim(std::shared_ptr<state::AppState> state, std::string id,
                                           AgentBody body) {
  // The agent id is checked while the closure is being built, so a blank one is refused before any
  // job starts.
  auto work = [id = std::move(id), agent = require_agent_id(body.agent_id),
               ttl = state->config->workstream_lock_ttl_ms](sqlite::Connection& conn) {
    ws::ClaimOutcome out = ws::claim_ticket(conn, id, agent, ttl);
    // Thrown inside the job, so a lost claim reaches neither the 404 check nor the event. An
    // outcome without a ticket that is not this conflict becomes the 404.
    if (out.result == ws::ClaimResult::already_claimed) {
      throw ApiError::conflict("ticket is already claimed by another agent");
    }
    // The explicit move is needed because a member of a local is not moved automatically on
    // return; without it the whole ticket would be copied.
    return std::move(out.ticket);
  };
  co_return co_await ticket_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> heartbeat(std::shared_ptr<state::AppState> state, std::string id,
                                               AgentBody body) {
  // Built like the claim: the id is checked first, then the lock's lifetime from the configuration
  // goes along. A successful heartbeat is announced like other ticket writes.
  auto work = [id = std::move(id), agent = require_agent_id(body.agent_id),
               ttl = state->config->workstream_lock_ttl_ms](sqlite::Connection& conn) {
    ws::HeartbeatOutcome out = ws::heartbeat_ticket(conn, id, agent, ttl);
    if (out.result == ws::HeartbeatResult::not_held) {
      throw ApiError::conflict("you do not hold this lock");
    }
    return std::move(out.ticket);
  };
  co_return co_await ticket_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> release(std::shared_ptr<state::AppState> state, std::string id,
                                             AgentBody body) {
  auto work = [id = std::move(id), agent = require_agent_id(body.agent_id)](sqlite::Connection& conn) {
    // No conflict is raised by this handler itself; it only tells a returned ticket from an empty
    // result, which becomes the 404.
    return ws::release_ticket(conn, id, agent);
  };
  co_return co_await ticket_write(std::move(state), std::move(work));
}

boost::asio::awaitable<http::HttpResponse> next_ticket(std::shared_ptr<state::AppState> state,
                                                 NextQuery query) {
  std::optional<ws::Ticket> ticket;
  bool claimed = false;
  // The presence of `claim` picks the mode. Without it the next open ticket is only read, so
  // `claimed` stays false and no event is sent.
  if (!query.claim) {
    auto pick = [](sqlite::Connection& conn) { return ws::next_open_ticket(conn); };
    ticket = co_await on_main_db(*state, std::move(pick));
  } else {
    // Checked before the pick, so a blank id is refused even when the board has nothing to offer.
    std::string agent = require_agent_id(*query.claim);
    auto pick = [](sqlite::Connection& conn) { return ws::pick_ticket_to_claim(conn); };
    // Picking and claiming are two separate jobs, so the board may change between them.
    const std::optional<ws::PickedTicket> picked = co_await on_main_db(*state, std::move(pick));
    if (picked) {
      // The pick reserved nothing: only this claim's conditional write
      // decides, and a ticket another agent took meanwhile is an empty answer,
      // as if the board had been empty. The pick's announcement lasts until
      // this job ends.
      auto take = [picked = *picked, agent = std::move(agent),
                   ttl = state->config->workstream_lock_ttl_ms](sqlite::Connection& conn) {
        return ws::claim_ticket(conn, picked.id, agent, ttl);
      };
      // Unlike the claim route, a ticket already claimed is not turned into a conflict here.
      ws::ClaimOutcome out = co_await on_main_db(*state, std::move(take));
      ticket = std::move(out.ticket);
      claimed = out.result == ws::ClaimResult::claimed;
      // Only a claim that succeeded changed the board, so an empty pick or a lost race stays
      // silent.
      if (claimed) announce(*state);
    }
  }
  co_return http::json_object_response([&](JsonObject& obj) {
    // With no ticket the reply is {"ticket": null} and has no "claimed" key. With one, "claimed"
    // is present in both modes.
    if (!ticket) {
      json_fields::write_null_field(obj, "ticket");
      return;
    }
    json_fields::write_key(obj, "ticket");
    write_ticket(obj.out, *ticket);
    json_fields::write_bool_field(obj, "claimed", claimed);
  });
}

// Paths are given without the "/api" that clients send. The lambdas read parameters and bodies
// from the context before calling a handler and pass them by value, so the handlers keep no
// reference to it. Each call also gets its own shared pointer to the state, which lasts as long as
// its coroutine.
void workstreams_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using beast_http::verb;
  router.api(verb::get, "/workstreams/projects",
             [state](http::RequestContext&) { return list_projects(state); });
  router.api(verb::post, "/workstreams/projects", [state](http::RequestContext& ctx) {
    return create_project(state, ctx.json<CreateProjectBody>());
  });
  router.api(verb::patch, "/workstreams/projects/{id}", [state](http::RequestContext& ctx) {
    return update_project(state, ctx.param("id"), ctx.json<UpdateProjectBody>());
  });
  router.api(verb::delete_, "/workstreams/projects/{id}",
             [state](http::RequestContext& ctx) { return delete_project(state, ctx.param("id")); });
  router.api(verb::get, "/workstreams/tickets", [state](http::RequestContext& ctx) {
    return list_tickets(state, ctx.query<TicketListQuery>());
  });
  router.api(verb::post, "/workstreams/tickets", [state](http::RequestContext& ctx) {
    return create_ticket(state, ctx.json<CreateTicketBody>());
  });
  router.api(verb::get, "/workstreams/tickets/{id}",
             [state](http::RequestContext& ctx) { return get_ticket(state, ctx.param("id")); });
  router.api(verb::patch, "/workstreams/tickets/{id}", [state](http::RequestContext& ctx) {
    return update_ticket(state, ctx.param("id"), ctx.json<UpdateTicketBody>());
  });
  router.api(verb::delete_, "/workstreams/tickets/{id}",
             [state](http::RequestContext& ctx) { return delete_ticket(state, ctx.param("id")); });
  router.api(verb::post, "/workstreams/tickets/{id}/entries", [state](http::RequestContext& ctx) {
    return add_entry(state, ctx.param("id"), ctx.json<AddEntryBody>());
  });
  router.api(verb::post, "/workstreams/tickets/{id}/status", [state](http::RequestContext& ctx) {
    return set_status(state, ctx.param("id"), ctx.json<SetStatusBody>());
  });
  router.api(verb::post, "/workstreams/tickets/{id}/claim", [state](http::RequestContext& ctx) {
    return claim(state, ctx.param("id"), ctx.json<AgentBody>());
  });
  router.api(verb::post, "/workstreams/tickets/{id}/heartbeat", [state](http::RequestContext& ctx) {
    return heartbeat(state, ctx.param("id"), ctx.json<AgentBody>());
  });
  router.api(verb::post, "/workstreams/tickets/{id}/release", [state](http::RequestContext& ctx) {
    return release(state, ctx.param("id"), ctx.json<AgentBody>());
  });
  // Sits beside "tickets" rather than below it, so "next" can't be taken for a ticket id.
  router.api(verb::get, "/workstreams/next",
             [state](http::RequestContext& ctx) { return next_ticket(state, ctx.query<NextQuery>()); });
}

}  // namespace qm::api::workstreams
