#pragma once
// The workstream board's routes: projects, and the ticket list, reads and
// creation.
//
//   GET    /api/workstreams/projects        every project with its counts
//   POST   /api/workstreams/projects        {"project": …}
//   PATCH  /api/workstreams/projects/{id}   {"project": …}
//   DELETE /api/workstreams/projects/{id}   204; its tickets move to "inbox"
//   GET    /api/workstreams/tickets         {"tickets": […]}, position order
//   GET    /api/workstreams/tickets/{id}    {"ticket": …}
//   POST   /api/workstreams/tickets         {"ticket": …}, with one issue entry
//
// Agents read these replies with scripts, so every key is always written, in a
// fixed order, with [] and null rather than left out. Each handler checks its
// input, does all its database work in one blocking job on one pooled
// connection, and only after that job succeeded announces a write with one
// "workstreams_changed" event; reads, refusals and failures announce nothing.
// A busy database answers 503 (retry), any other database failure 500. The
// ticket list is written while the client reads it (chunked, no length), so a
// board of any size never sits in memory as one text.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/json_fields.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "workstreams/records.h"

namespace qm::api::workstreams {

namespace ws = db::workstreams;

struct TicketListQuery {
  std::optional<std::string> status;  // checked by the handler: 400, not the reader's 422
  std::optional<bool> available;
  std::optional<std::string> project_id;
  static TicketListQuery from_query(QueryReader& q);
};

struct CreateTicketBody {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  std::string title;
  std::string body;                 // "" when absent; null refused
  std::vector<std::string> labels;  // [] when absent; null refused
  std::optional<std::string> project_id;
  std::optional<std::string> author;
  std::optional<std::string> author_id;
  std::vector<nlohmann::json> artifacts;  // absent or null: none
  static CreateTicketBody from_json(JsonObjectReader& r);
};

struct CreateProjectBody {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  std::string name;
  std::optional<std::string> color;  // absent or null: the palette's
  static CreateProjectBody from_json(JsonObjectReader& r);
};

struct UpdateProjectBody {
  static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
  std::optional<std::string> name;
  std::optional<std::string> color;
  static UpdateProjectBody from_json(JsonObjectReader& r);
};

// The artifact descriptors of a request, in order; an element that is not an
// object with a text "url" is skipped. A missing or odd "type" is a file, a
// missing "name" the url; "size" only when it is an integer that fits i64.
std::vector<ws::ArtifactInput> artifact_values(const std::vector<nlohmann::json>& values);

// The JSON objects, keys in record order and always present.
void write_ticket(std::string& out, const ws::Ticket& ticket);
void write_entry(std::string& out, const ws::TicketEntry& entry);
void write_project(std::string& out, const ws::Project& project);

// 200 {"ticket": …} / {"project": …}.
HttpResponse ticket_json_response(const ws::Ticket& ticket);
HttpResponse project_json_response(const ws::Project& project);

boost::asio::awaitable<HttpResponse> list_projects(std::shared_ptr<app::AppState> state);
boost::asio::awaitable<HttpResponse> create_project(std::shared_ptr<app::AppState> state,
                                                    CreateProjectBody body);
boost::asio::awaitable<HttpResponse> update_project(std::shared_ptr<app::AppState> state,
                                                    std::string id, UpdateProjectBody body);
boost::asio::awaitable<HttpResponse> delete_project(std::shared_ptr<app::AppState> state,
                                                    std::string id);
boost::asio::awaitable<HttpResponse> list_tickets(std::shared_ptr<app::AppState> state,
                                                  TicketListQuery query);
boost::asio::awaitable<HttpResponse> get_ticket(std::shared_ptr<app::AppState> state,
                                                std::string id);
boost::asio::awaitable<HttpResponse> create_ticket(std::shared_ptr<app::AppState> state,
                                                   CreateTicketBody body);

// Mounts the routes above.
void workstreams_routes(Router& router, std::shared_ptr<app::AppState> state);

}  // namespace qm::api::workstreams
