#pragma once
// The workstream board's routes: projects, tickets, their timeline, and the
// claims agents take on them.
//
//   GET    /api/workstreams/projects               every project with its counts
//   POST   /api/workstreams/projects               {"project": …}
//   PATCH  /api/workstreams/projects/{id}          {"project": …}
//   DELETE /api/workstreams/projects/{id}          204; its tickets move to "inbox"
//   GET    /api/workstreams/tickets                {"tickets": […]}, position order
//   GET    /api/workstreams/tickets/{id}           {"ticket": …}
//   POST   /api/workstreams/tickets                {"ticket": …}, with one issue entry
//   PATCH  /api/workstreams/tickets/{id}           {"ticket": …}
//   DELETE /api/workstreams/tickets/{id}           204
//   POST   /api/workstreams/tickets/{id}/status    {"ticket": …}
//   POST   /api/workstreams/tickets/{id}/entries   {"ticket": …, "entry": …}
//   POST   /api/workstreams/tickets/{id}/claim     {"ticket": …}; 409 when another holds it
//   POST   /api/workstreams/tickets/{id}/heartbeat {"ticket": …}; 409 unless a live claim
//   POST   /api/workstreams/tickets/{id}/release   {"ticket": …}, changed or not
//   GET    /api/workstreams/next[?claim=agent]     {"ticket": …, "claimed": b} or {"ticket":null}
//
// Agents read these replies with scripts, so every key is always written, in a
// fixed order, with [] and null rather than left out. Each handler checks its
// input (400 before any database work, so a bad text for a missing ticket is
// 400, not 404), does all its database work in one blocking job on one pooled
// connection (next with a claim: two), and only after that job succeeded
// announces a write with one "workstreams_changed" event; reads, refusals and
// failures announce nothing. A busy database answers 503 (retry), any other
// database failure 500. The ticket list is written while the client reads it
// (chunked, no length), so a board of any size never sits in memory as one text.
//
// Agent ids are trimmed of white space wherever they are read (body or
// `claim`), and a blank one is refused: an id no later heartbeat or release
// could name would hold a ticket that its agent cannot keep or give back.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/json_fields.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "workstreams/records.h"

namespace qm::api::workstreams {

namespace ws = qm::workstreams;

struct TicketListQuery {
  std::optional<std::string> status;  // checked by the handler: 400, not the reader's 422
  std::optional<bool> available;
  std::optional<std::string> project_id;
  static TicketListQuery from_query(http::QueryReader& q);
};

struct CreateTicketBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string title;
  std::string body;                 // "" when absent; null refused
  std::vector<std::string> labels;  // [] when absent; null refused
  std::optional<std::string> project_id;
  std::optional<std::string> author;
  std::optional<std::string> author_id;
  std::vector<nlohmann::json> artifacts;  // absent or null: none
  static CreateTicketBody from_json(http::JsonObjectReader& r);
};

struct NextQuery {
  std::optional<std::string> claim;
  static NextQuery from_query(http::QueryReader& q);
};

struct SetStatusBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string status;  // checked by the handler: 400, not the reader's 422
  static SetStatusBody from_json(http::JsonObjectReader& r);
};

// Absent and null alike leave a field as it is.
struct UpdateTicketBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> project_id;
  std::optional<double> position;
  static UpdateTicketBody from_json(http::JsonObjectReader& r);
};

struct AddEntryBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string kind;    // checked by the handler
  std::string author;  // checked by the handler
  std::optional<std::string> author_id;
  std::string body;  // "" when absent; null refused
  std::optional<std::string> status;
  std::vector<nlohmann::json> artifacts;  // absent or null: none
  static AddEntryBody from_json(http::JsonObjectReader& r);
};

struct AgentBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string agent_id;
  static AgentBody from_json(http::JsonObjectReader& r);
};

struct CreateProjectBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string name;
  std::optional<std::string> color;  // absent or null: the palette's
  static CreateProjectBody from_json(http::JsonObjectReader& r);
};

struct UpdateProjectBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::optional<std::string> name;
  std::optional<std::string> color;
  static UpdateProjectBody from_json(http::JsonObjectReader& r);
};

// The artifact descriptors of a request, in order; an element that is not an
// object with a text "url" is skipped. A missing or odd "type" is a file, a
// missing "name" the url; "size" only when it is an integer that fits i64.
std::vector<ws::ArtifactInput> artifact_values(const std::vector<nlohmann::json>& values);

// The JSON objects, keys in record order and always present.
void write_ticket(std::string& out, const ws::Ticket& ticket);
void write_entry(std::string& out, const ws::TicketEntry& entry);
void write_project(std::string& out, const ws::Project& project);
void write_artifact(std::string& out, const ws::Artifact& artifact);

// 200 {"ticket": …} / {"project": …}.
http::HttpResponse ticket_json_response(const ws::Ticket& ticket);
http::HttpResponse project_json_response(const ws::Project& project);

boost::asio::awaitable<http::HttpResponse> list_projects(std::shared_ptr<state::AppState> state);
boost::asio::awaitable<http::HttpResponse> create_project(std::shared_ptr<state::AppState> state,
                                                    CreateProjectBody body);
boost::asio::awaitable<http::HttpResponse> update_project(std::shared_ptr<state::AppState> state,
                                                    std::string id, UpdateProjectBody body);
boost::asio::awaitable<http::HttpResponse> delete_project(std::shared_ptr<state::AppState> state,
                                                    std::string id);
boost::asio::awaitable<http::HttpResponse> list_tickets(std::shared_ptr<state::AppState> state,
                                                  TicketListQuery query);
boost::asio::awaitable<http::HttpResponse> get_ticket(std::shared_ptr<state::AppState> state,
                                                std::string id);
boost::asio::awaitable<http::HttpResponse> create_ticket(std::shared_ptr<state::AppState> state,
                                                   CreateTicketBody body);

boost::asio::awaitable<http::HttpResponse> update_ticket(std::shared_ptr<state::AppState> state,
                                                   std::string id, UpdateTicketBody body);
boost::asio::awaitable<http::HttpResponse> delete_ticket(std::shared_ptr<state::AppState> state,
                                                   std::string id);
boost::asio::awaitable<http::HttpResponse> set_status(std::shared_ptr<state::AppState> state,
                                                std::string id, SetStatusBody body);
boost::asio::awaitable<http::HttpResponse> add_entry(std::shared_ptr<state::AppState> state, std::string id,
                                               AddEntryBody body);
boost::asio::awaitable<http::HttpResponse> claim(std::shared_ptr<state::AppState> state, std::string id,
                                           AgentBody body);
boost::asio::awaitable<http::HttpResponse> heartbeat(std::shared_ptr<state::AppState> state, std::string id,
                                               AgentBody body);
boost::asio::awaitable<http::HttpResponse> release(std::shared_ptr<state::AppState> state, std::string id,
                                             AgentBody body);
boost::asio::awaitable<http::HttpResponse> next_ticket(std::shared_ptr<state::AppState> state,
                                                 NextQuery query);

// The agent id for everything that follows: `text` without surrounding white
// space; 400 "agent_id is required" when nothing is left.
std::string require_agent_id(std::string_view text);

// Mounts the routes above.
void workstreams_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::workstreams
