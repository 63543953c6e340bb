#pragma once
// The settings panes' notes carry two kinds of inline mark: **bold** and
// `code`. The label widgets take the markup language of the text layout
// library, so the rest of the text is escaped there and each mark becomes a
// tag; an unpaired mark stays as it was written.
#include <string>
#include <string_view>

namespace qm::desktop {

std::string inlineMarkup(std::string_view text);
// Text escaped for that markup, no marks read.
std::string escapeMarkup(std::string_view text);

}  // namespace qm::desktop
