// Navigation policy, download names and dialog texts: what a tab does with a
// page's navigations, pop-ups and responses, and the names and texts it makes
// of what a page hands it. Downloads reserve their names in a real folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/browser/download_file.h"
#include "core/browser/navigation.h"
#include "core/browser/script_dialog_text.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

using Kind = NavigationDecision::Kind;
constexpr std::int64_t kPort = 8788;
const std::string kOwn = "http://127.0.0.1:8788/r/x";
const std::string kOwnCanonical = "http://localhost:8788/r/x";
const std::string kOutside = "https://example.com/page";

// A plain click: primary button, no modifiers, and a user gesture unless the caller says
// otherwise.
NavigationInput link(std::string url, FrameKind frame, bool gesture = true) {
  NavigationInput in;
  in.url = std::move(url);
  in.frame = frame;
  in.type = NavigationType::link;
  in.button = MouseButton::primary;
  in.gesture = gesture;
  return in;
}

// Leaves type, button and gesture at NavigationInput's defaults, so it stands for a navigation
// without a click.
NavigationInput script(std::string url, FrameKind frame) {
  NavigationInput in;
  in.url = std::move(url);
  in.frame = frame;
  return in;
}

TEST(Navigation, ActionsStayGoToTheBrowserOpenTabsOrStop) {
  NavigationInput ctrl = link(kOwn, FrameKind::main);
  ctrl.modifiers.control = true;
  NavigationInput middle = link(kOwn, FrameKind::main);
  middle.button = MouseButton::middle;
  // Copied after the modifier was set, so only the frame differs from ctrl; ctrlInFrame below
  // relies on the same order.
  NavigationInput ctrlUnknown = ctrl;
  ctrlUnknown.frame = FrameKind::unknown;
  NavigationInput ctrlOutside = link(kOutside, FrameKind::main);
  ctrlOutside.modifiers.control = true;
  NavigationInput ctrlInFrame = ctrl;
  ctrlInFrame.frame = FrameKind::sub;
  NavigationInput ctrlScript = script(kOwn, FrameKind::main);
  ctrlScript.modifiers.control = true;
  NavigationInput noUrl = link("", FrameKind::main);
  // Default-built, so it has no URL at all, while noUrl holds an empty one. Both must end as a
  // cancel with an empty address.
  NavigationInput absent;
  NavigationInput redirect = script(kOutside, FrameKind::main);
  redirect.type = NavigationType::other;
  redirect.redirect = true;
  NavigationInput unknownRedirect = redirect;
  unknownRedirect.frame = FrameKind::unknown;
  NavigationInput form = link("http://example.com/search?q=1", FrameKind::main);
  form.type = NavigationType::form;

  // An allowed navigation carries no address, a new tab gets the canonical one, and hand-outs and
  // refusals keep the address as written. In the main frame only http, https and mailto can leave
  // for the system, and only with a gesture. An unknown frame with an outside web load gives
  // find_frame, since the same load is allowed in a subframe but refused in the main frame.
  const struct {
    const char* name;
    NavigationInput in;
    NavigationDecision out;
  } cases[] = {
      // The main frame.
      {"outside link with a gesture", link(kOutside, FrameKind::main), {Kind::hand_out, kOutside}},
      {"http link", link("http://example.com/", FrameKind::main),
       {Kind::hand_out, "http://example.com/"}},
      {"mailto link", link("mailto:a@example.com", FrameKind::main),
       {Kind::hand_out, "mailto:a@example.com"}},
      {"form with a gesture", form, {Kind::hand_out, "http://example.com/search?q=1"}},
      {"outside link without a gesture", link(kOutside, FrameKind::main, false),
       {Kind::cancel, kOutside}},
      {"script", script(kOutside, FrameKind::main), {Kind::cancel, kOutside}},
      {"redirect", redirect, {Kind::cancel, kOutside}},
      {"ftp", link("ftp://example.com/f", FrameKind::main), {Kind::cancel, "ftp://example.com/f"}},
      {"file", link("file:///etc/passwd", FrameKind::main), {Kind::cancel, "file:///etc/passwd"}},
      {"ssh", link("ssh://host/x", FrameKind::main), {Kind::cancel, "ssh://host/x"}},
      {"own scheme", link("quillmere://workstreams", FrameKind::main),
       {Kind::cancel, "quillmere://workstreams"}},
      {"unknown scheme", link("zz-handler:run", FrameKind::main), {Kind::cancel, "zz-handler:run"}},
      {"own page", link(kOwn, FrameKind::main), {Kind::allow, ""}},
      {"own page by script", script(kOwn, FrameKind::main), {Kind::allow, ""}},
      // Tabs.
      {"ctrl-click on an own link", ctrl, {Kind::open_tab, kOwnCanonical}},
      {"middle click on an own link", middle, {Kind::open_tab, kOwnCanonical}},
      {"ctrl-click, frame unknown", ctrlUnknown, {Kind::open_tab, kOwnCanonical}},
      {"ctrl-click on an outside link", ctrlOutside, {Kind::hand_out, kOutside}},
      {"ctrl-click in a frame", ctrlInFrame, {Kind::allow, ""}},
      {"ctrl held during a script", ctrlScript, {Kind::allow, ""}},
      // Subframes.
      {"outside frame", script(kOutside, FrameKind::sub), {Kind::allow, ""}},
      {"outside link in a frame", link(kOutside, FrameKind::sub), {Kind::allow, ""}},
      {"own frame", script(kOwn, FrameKind::sub), {Kind::allow, ""}},
      // Frame unknown.
      // An outside web load is held until its frame is known; a redirect
      // follows a request already let through.
      {"unknown: outside load", script(kOutside, FrameKind::unknown),
       {Kind::find_frame, kOutside}},
      {"unknown: http load", script("http://example.com/x", FrameKind::unknown),
       {Kind::find_frame, "http://example.com/x"}},
      {"unknown: outside redirect", unknownRedirect, {Kind::allow, ""}},
      {"unknown: outside link", link(kOutside, FrameKind::unknown), {Kind::hand_out, kOutside}},
      {"unknown: outside link by script", link(kOutside, FrameKind::unknown, false),
       {Kind::find_frame, kOutside}},
      {"unknown: mailto by script", script("mailto:a@example.com", FrameKind::unknown),
       {Kind::cancel, "mailto:a@example.com"}},
      {"unknown: custom scheme", script("zz-handler:run", FrameKind::unknown),
       {Kind::cancel, "zz-handler:run"}},
      {"unknown: file link", link("file:///etc/passwd", FrameKind::unknown),
       {Kind::cancel, "file:///etc/passwd"}},
      {"unknown: own page", script(kOwn, FrameKind::unknown), {Kind::allow, ""}},
      // Pass-through schemes, whatever the input.
      {"about", link("about:blank", FrameKind::main), {Kind::allow, ""}},
      {"blob", link("blob:https://example.com/1-2", FrameKind::main), {Kind::allow, ""}},
      {"data", script("data:text/html,hi", FrameKind::main), {Kind::allow, ""}},
      {"data in capitals", link("DATA:text/html,hi", FrameKind::unknown), {Kind::allow, ""}},
      {"javascript", link("javascript:void(0)", FrameKind::main), {Kind::allow, ""}},
      // Nothing to go to.
      {"empty URL", noUrl, {Kind::cancel, ""}},
      {"no URL", absent, {Kind::cancel, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NavigationDecision d = decide_action(c.in, kPort);
    EXPECT_EQ(d.kind, c.out.kind);
    EXPECT_EQ(d.url, c.out.url);
    // A refusal is a cancel that names an address; a cancel with an empty address had nowhere to
    // go and does not count as refused.
    EXPECT_EQ(d.refused(), c.out.kind == Kind::cancel && !c.out.url.empty());
  }
}

TEST(Navigation, NewWindowsBecomeTabsHandOutsOrNothing) {
  // An own page opens a tab with or without a gesture, while outside addresses need one. A data:
  // address is refused here although decide_action() lets it through. about:blank is cancelled
  // with an empty address, so it is not reported as a refusal.
  const struct {
    std::optional<std::string> url;
    bool gesture;
    NavigationDecision out;
  } cases[] = {
      {kOwn, false, {Kind::open_tab, kOwnCanonical}},
      {kOwn, true, {Kind::open_tab, kOwnCanonical}},
      {"about:blank", true, {Kind::cancel, ""}},
      {"about:blank", false, {Kind::cancel, ""}},
      {"https://example.com/", true, {Kind::hand_out, "https://example.com/"}},
      {"http://example.com/", true, {Kind::hand_out, "http://example.com/"}},
      {"mailto:a@example.com", true, {Kind::hand_out, "mailto:a@example.com"}},
      {"https://example.com/", false, {Kind::cancel, "https://example.com/"}},
      {"mailto:a@example.com", false, {Kind::cancel, "mailto:a@example.com"}},
      {"ftp://example.com/", true, {Kind::cancel, "ftp://example.com/"}},
      {"quillmere://x", true, {Kind::cancel, "quillmere://x"}},
      {"data:text/html,x", true, {Kind::cancel, "data:text/html,x"}},
      {"", true, {Kind::cancel, ""}},
      {std::nullopt, true, {Kind::cancel, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)") + (c.gesture ? " with a gesture" : ""));
    EXPECT_EQ(decide_new_window(c.url, c.gesture, kPort), c.out);
  }
}

TEST(Navigation, OnlyOutsideWebLoadsAreStoppedInTheMainFrame) {
  EXPECT_TRUE(stops_main_load("https://example.com/", kPort));
  // Another port on the same machine is outside too: 9 and 8789 are not 8788.
  EXPECT_TRUE(stops_main_load("http://127.0.0.1:9/x", kPort));
  EXPECT_TRUE(stops_main_load("http://localhost:8789/", kPort));
  EXPECT_FALSE(stops_main_load(kOwn, kPort));
  // Addresses that are not http or https pass, whatever they hold.
  EXPECT_FALSE(stops_main_load("about:blank", kPort));
  EXPECT_FALSE(stops_main_load("data:text/plain,x", kPort));
}

TEST(Navigation, ResponsesAreShownSavedOrAskedFor) {
  using R = ResponseKind;
  const std::optional<std::string> own = kOwn;
  const std::optional<std::string> outsidePage = kOutside;
  // A response that can be shown is shown wherever it comes from. Otherwise the request's origin
  // decides between saving and asking: a blob: address names its origin itself, so the page around
  // it does not matter. A data: address has none, so the page decides, and without a known page
  // the answer is to ask.
  const struct {
    bool shown;
    std::string request;
    std::optional<std::string> page;
    R out;
  } cases[] = {
      {true, kOwn, own, R::show},
      {true, kOutside, own, R::show},
      {false, kOwn + "/data.bin", own, R::save},
      {false, kOwn + "/data.bin", std::nullopt, R::save},
      {false, "blob:http://localhost:8788/1-2", own, R::save},
      {false, "blob:http://localhost:8788/1-2", outsidePage, R::save},
      {false, "blob:https://example.com/1-2", own, R::ask},
      {false, "data:application/octet-stream,x", own, R::save},
      {false, "data:application/octet-stream,x", outsidePage, R::ask},
      {false, "data:application/octet-stream,x", std::nullopt, R::ask},
      {false, "http://127.0.0.1:9/data.bin", own, R::ask},
      {false, kOutside, outsidePage, R::ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " on " + c.page.value_or("(none)"));
    EXPECT_EQ(decide_response(c.shown, c.request, c.page, kPort), c.out);
  }
}

TEST(DownloadFile, NamesKeepTheLastComponentWithoutControlsOrLeadingDots) {
  // Both slash and backslash separate components, and only the last one is kept. Control
  // characters and leading dots are then removed, and a name with nothing left becomes "download".
  // Only the escape byte itself goes from "\x1b[31mred". The literal with \x01 is split because a
  // hex escape would otherwise take in the "b" that follows.
  const struct {
    std::string suggested;
    std::string name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"...", "download"},
      {"../../x.sh", "x.sh"},
      {"a/b", "b"},
      {"a/", "download"},
      {"a\\b.txt", "b.txt"},
      {".bashrc", "bashrc"},
      {"..hidden.txt", "hidden.txt"},
      {"a\x01" "b\tc\x7f" "d\n.txt", "abcd.txt"},
      {"\x1b[31mred", "[31mred"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"name with spaces.txt", "name with spaces.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(download_name(c.suggested), c.name);
  }
}

TEST(DownloadFile, LongNamesAreCutOnACharacterAndKeepTheirExtension) {
  const std::string longBase(296, 'a');
  // 296 letters and ".pdf" make 300 bytes. The base is shortened and the extension kept, so the
  // result fills the limit exactly.
  const std::string cut = download_name(longBase + ".pdf");
  EXPECT_EQ(cut.size(), kDownloadNameLimit);
  EXPECT_TRUE(cut.ends_with("a.pdf")) << cut;

  // Two-byte characters: the cut never splits one.
  std::string wide;
  // 150 characters of two bytes each are 300 bytes, again over the limit.
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  const std::string wideCut = download_name(wide + ".txt");
  // At most the limit, not exactly: if the room left for the base is odd, its last byte stays
  // unused.
  EXPECT_LE(wideCut.size(), kDownloadNameLimit);
  EXPECT_TRUE(wideCut.ends_with("\xc3\xa9.txt"));
  // Without the four bytes of ".txt" an even count must remain; an odd one would mean half a
  // character.
  EXPECT_EQ((wideCut.size() - 4) % 2, 0u);

  // An "extension" too long to be one is cut like the rest.
  const std::string noExt = download_name("a." + std::string(298, 'b'));
  // 300 bytes go in. Were the 298 letters after the dot kept as an extension, the name could not
  // fit.
  EXPECT_EQ(noExt.size(), kDownloadNameLimit);
  EXPECT_TRUE(noExt.starts_with("a.b"));
  // The limit leaves room for a number: " 10000" adds six bytes, and the result must still fit the
  // 255 bytes that common Linux file systems allow for a name.
  EXPECT_LE(numbered_name(cut, 10000).size(), 255u);
}

TEST(DownloadFile, NumbersGoBeforeTheLastExtension) {
  // The number goes before the last dot only, so "archive.tar.gz" becomes "archive.tar 2.gz". A
  // dot at the very end starts no extension, and the number follows it.
  EXPECT_EQ(numbered_name("report.pdf", 3), "report 3.pdf");
  EXPECT_EQ(numbered_name("notes", 2), "notes 2");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar 2.gz");
  EXPECT_EQ(numbered_name("trailing.", 2), "trailing. 2");
}

TEST(DownloadFile, ReservingANameNeverOverwritesOrFollowsALink) {
  qm::testing::TempDir dir;
  const auto folder = dir.path();
  auto touch = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((folder / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  // With "report.pdf" and "report 2.pdf" taken, the next free name is "report 3.pdf"; numbering
  // starts at 2, as "notes" shows. A folder occupies its name just as a file does.
  touch("report.pdf", "one");
  touch("report 2.pdf", "two");
  touch("notes", "three");
  std::filesystem::create_directory(folder / "archive.tar.gz");
  // A link to a file elsewhere takes its name too, dangling or not.
  std::filesystem::create_symlink(dir.path() / "elsewhere", folder / "data.bin");

  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"report.pdf", "report 3.pdf"},
      {"notes", "notes 2"},
      {"archive.tar.gz", "archive.tar 2.gz"},
      {"data.bin", "data 2.bin"},
      {"fresh.txt", "fresh.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    const auto path = unique_name(folder, c.name, ec);
    // The path is dereferenced below, so an empty result has to end the test here.
    ASSERT_TRUE(path) << ec.message();
    EXPECT_EQ(*path, folder / c.file);
    // The returned path already exists as an empty file: creating it is what reserves the name.
    EXPECT_EQ(std::filesystem::file_size(*path), 0u);
  }
  EXPECT_EQ(qm::testing::read_file(folder / "report.pdf"), "one");
  EXPECT_EQ(qm::testing::read_file(folder / "report 2.pdf"), "two");
  // Had the reservation followed the dangling link "data.bin", it would have created this target.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));

  // The same name twice: two files.
  std::error_code ec;
  // The first call leaves its empty file behind, which makes the second choose another name. A
  // function that only looked for a free name would return the same one twice.
  const auto first = unique_name(folder, "twice.txt", ec);
  const auto second = unique_name(folder, "twice.txt", ec);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  // No folder: an error, nothing made.
  const auto missing = unique_name(folder / "missing", "x.txt", ec);
  EXPECT_FALSE(missing);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(DownloadFile, TheDesktopsFolderElseDownloadsInHome) {
  // A configured folder is taken as it is, and home is used only without one. An empty path counts
  // as not configured, the same as std::nullopt.
  EXPECT_EQ(downloads_folder(std::filesystem::path("/d/Fetched"), "/home/u"), "/d/Fetched");
  EXPECT_EQ(downloads_folder(std::nullopt, "/home/u"), "/home/u/Downloads");
  EXPECT_EQ(downloads_folder(std::filesystem::path(), "/home/u"), "/home/u/Downloads");
}

TEST(ScriptDialogText, ConfirmButtonsAndParagraphs) {
  // The verbs are found anywhere in the message and in any case, so even "undeleted" matches.
  // "Remove it, then delete" gives "Delete", so the order of the verbs in the rule decides, not
  // their place in the text. The flag is true for the four verbs and false for the plain "OK".
  const struct {
    const char* message;
    ConfirmButton button;
  } buttons[] = {
      {"Delete this?", {"Delete", true}},
      {"Remove it, then delete", {"Delete", true}},
      {"undeleted", {"Delete", true}},
      {"DISCARD changes", {"Discard", true}},
      {"Dissolve the section?", {"Dissolve", true}},
      {"remove the tag", {"Remove", true}},
      {"Continue?", {"OK", false}},
      {"", {"OK", false}},
  };
  for (const auto& c : buttons) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(confirm_button(c.message), c.button);
  }
  // The split is at the first blank line only, and later ones stay in the second part:
  // "a\n\nb\n\nc" gives "a" and "b\n\nc". A single line feed does not split, and a message that
  // starts with a blank line gets an empty first part.
  const struct {
    const char* message;
    DialogText text;
  } texts[] = {
      {"a\n\nb\n\nc", {"a", "b\n\nc"}},
      {"one line", {"one line", ""}},
      {"a\nb", {"a\nb", ""}},
      {"a\n\n", {"a", ""}},
      {"\n\nb", {"", "b"}},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(split_message(c.message), c.text);
  }
}

}  // namespace
}  // namespace qm::desktop
