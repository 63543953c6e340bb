/*
 * Cuts the query into terms in one pass over its code points, then builds the full-text expression
 * from them. fts_match_expr checks length twice, on the whole query and on what the split leaves,
 * because quotes and white space count in the first check but vanish in the second.
 */
#include "index/search_terms.h"

#include "base/utf8.h"
#include "base/whitespace.h"

namespace qm::index::search {

namespace {

void end_term(std::string& buffer, std::vector<std::string>& terms) {
  const std::string_view trimmed = base::trim_unicode_whitespace(buffer);
  if (!trimmed.empty()) terms.emplace_back(trimmed);
  buffer.clear();
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += base::decode_utf8(text, pos).length;
  return n;
}

}  // namespace

std::string quote_fts_term(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  out.push_back('"');
  for (const char c : term) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> split_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string buffer;
  bool quoted = false;
  std::size_t pos = 0;
  while (pos < query.size()) {
    const base::Utf8Step step = base::decode_utf8(query, pos);
    const std::string_view bytes = query.substr(pos, step.length);
    pos += step.length;
    // A quote ends the running term even with no white space beside it: a"b c"d yields a, then b
    // c, then d.
    if (step.valid && step.code_point == U'"') {
      end_term(buffer, terms);
      quoted = !quoted;
    } else if (step.valid && !quoted && base::is_unicode_whitespace(step.code_point)) {
      end_term(buffer, terms);
    } else {
      // Bytes that do not decode are kept in the term unchanged.
      buffer.append(bytes);
    }
  }
  end_term(buffer, terms);
  return terms;
}

std::optional<std::string> fts_match_expr(std::string_view query, bool word_tokenizer) {
  const std::string_view trimmed = base::trim_unicode_whitespace(query);
  const std::size_t min_length = word_tokenizer ? 2 : 3;
  // The word tokenizer's minimum is in bytes, the trigram one in characters, so a lone two-byte
  // letter passes only the former.
  if ((word_tokenizer ? trimmed.size() : count_chars(trimmed)) < min_length) return std::nullopt;

  std::vector<std::string> terms = split_query_terms(trimmed);
  if (!word_tokenizer) {
    std::erase_if(terms, [](const std::string& t) { return count_chars(t) < 3; });
  }
  if (terms.empty()) return std::nullopt;

  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out.append(" AND ");
    out.append(quote_fts_term(terms[i]));
    // The star has to follow the closing quote, as inside it would be plain text: foo ba becomes
    // "foo" AND "ba"*.
    if (word_tokenizer && i + 1 == terms.size() && terms[i].size() > 1) out.push_back('*');
  }
  return out;
}

}  // namespace qm::index::search
