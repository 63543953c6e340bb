#pragma once
// The user's search text turned into terms, and into the MATCH expression of
// the index's full-text table. Pure functions of their arguments; any thread.
//
// A term is one word of the query, or a phrase that stood between double
// quotes with its inner white space kept; it is never empty and never holds a
// double quote. White space is the Unicode White_Space set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::index::search {

// Double quotes end the current term and open or close a phrase; an unclosed
// quote runs to the end. Each term is trimmed; empty ones are dropped.
std::vector<std::string> split_query_terms(std::string_view query);

// Each term quoted (inner quotes doubled) and joined with " AND ". With the
// word tokenizer the last term of 2 bytes or more becomes a prefix query; with
// the trigram tokenizer terms under 3 characters are dropped, because the
// tokenizer matches nothing shorter and the AND would then match no file.
// Nothing when the trimmed query (or every term) is too short for the tokenizer.
std::optional<std::string> fts_match_expr(std::string_view query, bool word_tokenizer);

// One term as an FTS5 string: in double quotes, each inner quote doubled, so
// no term can act as an operator or end the string early.
std::string quote_fts_term(std::string_view term);

}  // namespace qm::index::search
