#pragma once
// The tag generator: runs a compiled configuration (tag_config.h) over one
// file's bytes and gives its tags in the order of tags.h (sorted, neighbours
// deduplicated). The semantics of tags and locals queries:
//
//   - matches are read in the query cursor's order; a locals match pushes its
//     local.scope (inheriting unless the pattern said otherwise) and adds each
//     local.definition's text to the last pushed scope that contains it; a
//     root scope over the whole file, not inheriting, is there from the start;
//   - a tags match makes a candidate from its name (or ignore) capture and its
//     last definition.K / reference.K capture; a name with a parse error in it
//     is skipped; a pattern marked #is-not? local skips a name that a scope
//     around it defines, looking outwards and stopping after the first scope
//     around it that does not inherit;
//   - text predicates (#eq?, #not-eq?, #match?, #not-match?, #any-of?,
//     #not-any-of?) drop the matches they fail;
//   - one candidate per name range survives, the lowest pattern index winning
//     (an ignore marker too, which then yields no tag).
//
// Each call owns its parser and cursor; any number of calls may run at once
// over the same configuration.
#include <optional>
#include <string_view>
#include <vector>

#include "index/tag_config.h"
#include "index/tags.h"

namespace qm::index::tags {

// Nothing when the content does not parse.
std::optional<std::vector<Tag>> generate_tags(const TagConfig& config, std::string_view content);

}  // namespace qm::index::tags
