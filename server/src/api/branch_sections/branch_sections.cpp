/*
 * Reads and changes how a repo's branches are grouped into sections. A request body is first
 * parsed into a section edit; the handler then runs that edit as a blocking job, sends the
 * resulting state to event subscribers and replies with it. An import takes the same path with its
 * own job, while a plain read sends no event. Events go out only after the job has returned, so a
 * job that throws announces nothing.
 */
#include "api/branch_sections/branch_sections.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/repo_lookup.h"
#include "api/sections_json.h"
#include "events/events.h"
#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::branch_sections {

namespace {

using json_fields::JsonObject;
using qm::branches::SectionEdit;

enum class OpKind { Move, Rename, Dissolve, Restore };

// Null and absent mean different things. For {"a": "s1", "b": null} the map holds a with "s1" and
// b with nullopt, while a branch that is not named gets no entry at all. An empty object passes
// and gives an empty map; a missing field, or a value that is not an object, throws.
std::map<std::string, std::optional<std::string>> read_memberships(http::JsonObjectReader& r) {
  const nlohmann::json* value = r.value("memberships");
  if (!value) throw http::JsonDataError("missing field `memberships`");
  if (!value->is_object())
    throw http::JsonDataError("memberships: invalid type: expected a map of branch to section id");
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [branch, section] : value->items()) {
    // The name is checked before its value, so an entry with both wrong is reported for its name.
    http::check_request_name("memberships", branch, http::NameKind::Branch);
    if (section.is_null()) {
      out.emplace(branch, std::nullopt);
    } else if (section.is_string()) {
      out.emplace(branch, section.get<std::string>());
    } else {
      throw http::JsonDataError("memberships." + branch +
                          ": invalid type: expected a section id or null");
    }
  }
  return out;
}

void announce(const state::AppState& state, const std::string& slug,
              const events::SectionsState& sections) {
  state.events.send(
      events::ChangeEvent{events::ChangeEvent::BranchSectionsChanged{slug, sections}});
}

}  // namespace

// The revision and the op are read first, whatever the op is; the op then decides which other
// fields are read. The result carries exactly one kind of edit.
Mutation Mutation::from_json(http::JsonObjectReader& r) {
  Mutation m;
  m.edit.revision = r.required_i64("revision");
  const OpKind op = r.required_enum<OpKind>("op", {{"move", OpKind::Move},
                                                   {"rename", OpKind::Rename},
                                                   {"dissolve", OpKind::Dissolve},
                                                   {"restore", OpKind::Restore}});
  switch (op) {
    case OpKind::Move: {
      qm::branches::MoveBranches move;
      move.branches = r.required_name_list("branches", http::NameKind::Branch);
      // Both fields are optional, and no combination of them is refused at this point; they go
      // into the edit as they came.
      move.section = r.optional_str("section");
      move.name = r.optional_str("name");
      m.edit.op = std::move(move);
      break;
    }
    case OpKind::Rename: {
      std::string id = r.required_str("id");
      m.edit.op = qm::branches::RenameSection{std::move(id), r.required_str("name")};
      break;
    }
    case OpKind::Dissolve:
      m.edit.op = qm::branches::DissolveSection{r.required_str("id")};
      break;
    case OpKind::Restore:
      m.edit.op = qm::branches::RestoreMemberships{read_memberships(r)};
      break;
  }
  return m;
}

boost::asio::awaitable<http::HttpResponse> get_sections(std::shared_ptr<state::AppState> state,
                                                  std::string slug) {
  const auto repo = repo_by_slug(*state, slug);
  auto job = [db = state->db, id = repo->id] { return qm::branches::get_sections_job(db, id); };
  const events::SectionsState sections = co_await run_blocking(std::move(job));
  co_return sections_json_response(sections);
}

boost::asio::awaitable<http::HttpResponse> update_sections(std::shared_ptr<state::AppState> state,
                                                     std::string slug, Mutation body) {
  const auto repo = repo_by_slug(*state, slug);
  // The target is built from the repo before hand-over, and the edit is moved in, so the job uses
  // nothing from the handler's own parameters.
  auto job = [db = state->db, target = qm::branches::SectionsRepo::of(*repo),
              edit = std::move(body.edit)] {
    return qm::branches::apply_section_edit_job(db, target, edit);
  };
  const qm::branches::EditOutcome outcome = co_await run_blocking(std::move(job));
  // Needs the slug again, which is why the lookup above is given it without a move.
  announce(*state, slug, outcome.state);
  co_return http::json_object_response([&](JsonObject& obj) {
    // The state is written straight to the output after its key, so these two calls must stay
    // together and in this order.
    json_fields::write_key(obj, "state");
    write_sections_state(obj.out, outcome.state);
    // Pairs each branch with an optional section, the same shape that a restore reads from
    // `memberships`.
    json_fields::write_object_field(obj, "previous", [&](JsonObject& previous) {
      for (const auto& [branch, section] : outcome.previous)
        json_fields::write_opt_str_field(previous, branch, section);
    });
  });
}

// No revision is handed to the job here, unlike an edit, and the reply is the plain state without
// previous memberships.
boost::asio::awaitable<http::HttpResponse> import_sections(std::shared_ptr<state::AppState> state,
                                                     std::string slug, Import body) {
  const auto repo = repo_by_slug(*state, slug);
  auto job = [db = state->db, target = qm::branches::SectionsRepo::of(*repo),
              body = std::move(body)] {
    return qm::branches::import_legacy_archive_job(db, target, body.client_id, body.branches);
  };
  const events::SectionsState sections = co_await run_blocking(std::move(job));
  announce(*state, slug, sections);
  co_return sections_json_response(sections);
}

// Each route captures the shared pointer by value, so the state lives at least as long as the
// routes do. The slug and the parsed body are arguments, evaluated before the handler starts: a
// body that fails to parse is refused before the repo is looked up.
void branch_section_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::get, "/r/{slug}/branch-sections",
             [state](http::RequestContext& ctx) { return get_sections(state, ctx.param("slug")); });
  router.api(verb::post, "/r/{slug}/branch-sections", [state](http::RequestContext& ctx) {
    return update_sections(state, ctx.param("slug"), ctx.json<Mutation>());
  });
  router.api(verb::post, "/r/{slug}/branch-sections/import", [state](http::RequestContext& ctx) {
    return import_sections(state, ctx.param("slug"), ctx.json<Import>());
  });
}

}  // namespace qm::api::branch_sections
