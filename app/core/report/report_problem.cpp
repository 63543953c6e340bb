/*
 * Holds the state of one report and carries it from editing to the upload's outcome. Setters and
 * tasks change the fields, then call changed() to tell the observers. Image encoding and body
 * building go through offThread with copied inputs, and the waiting coroutine stores the result.
 * send() enters the sending phase before its first wait, and that phase turns away a second send()
 * or prepare().
 */
#include "core/report/report_problem.h"

#include <algorithm>

#include "base/uuid.h"
#include "core/report/multipart_form.h"
#include "core/report/report_site.h"
#include "core/settings/settings_store.h"

namespace qm::desktop {
namespace {

bool isNoteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmedBy(std::string_view text, bool (*space)(char)) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// U+0085, U+00A0, U+2028 and the like count as white space too.
std::string_view trimmedUnicode(std::string_view text) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  // Repeats because the two kinds of white space can alternate. For U+00A0, a space, U+3000 and
  // "x", the first pass drops U+00A0, the second drops the space and U+3000, and the third changes
  // nothing and ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    text = trimmedBy(text, isNoteSpace);
    for (std::string_view w : kWide) {
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        changed = true;
      }
      if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

std::string trimmedNote(std::string_view note) { return std::string(trimmedUnicode(note)); }

std::string trimmedEmail(std::string_view email) {
  return std::string(trimmedBy(email, [](char c) { return c == ' ' || c == '\t'; }));
}

const std::string& SharedBytes::str() const {
  // Default-made bytes have no string behind them; the static one gives the returned reference
  // something lasting to point at.
  static const std::string empty;
  return bytes_ ? *bytes_ : empty;
}

std::ostream& operator<<(std::ostream& out, const SharedBytes& b) {
  return out << b.size() << " bytes";
}

ReportProblem::ReportProblem(Setup setup) : setup_(std::move(setup)) {
  // The address is read before any observer exists, so loading it tells nobody. Of the setup,
  // siteUrl, recentLog, snapshotPage and store may stay empty and are tested at use; codec and
  // uploader must be set before an image is attached or a report is sent.
  if (setup_.store) email_ = setup_.store->string(kEmailKey).value_or("");
  if (!setup_.offThread) setup_.offThread = [](std::function<void()> job) {
    detail::runOnNewThread(std::move(job));
  };
  if (!setup_.makeBoundary) setup_.makeBoundary = &MultipartForm::newBoundary;
}

void ReportProblem::setNote(std::string note) {
  // An equal value ends here, so an observer that writes the same text back does not start another
  // round.
  if (note == note_) return;
  note_ = std::move(note);
  changed();
}

void ReportProblem::setEmail(std::string email) {
  if (email == email_) return;
  email_ = std::move(email);
  changed();
}

void ReportProblem::setIncludeLog(bool on) {
  if (on == includeLog_) return;
  includeLog_ = on;
  changed();
}

bool ReportProblem::hasSite() const { return setup_.siteUrl && setup_.siteUrl(); }

bool ReportProblem::canSend() const {
  return phase_.kind != ReportPhase::Kind::sending && !trimmedNote(note_).empty() && hasSite();
}

Subscription ReportProblem::observe(std::function<void()> fn) {
  // The entry and the Subscription share this flag. Once it is false, changed() skips the entry,
  // and the next change erases it.
  auto active = std::make_shared<bool>(true);
  observers_.emplace_back(active, std::move(fn));
  return Subscription(active);
}

void ReportProblem::changed() {
  std::erase_if(observers_, [](const auto& o) { return !*o.first; });
  // A copy: an observer may subscribe or cancel while it is told.
  const auto observers = observers_;
  for (const auto& [active, fn] : observers) {
    // The flag is read again just before each call, so an observer cancelled by an earlier one in
    // the same round is not told.
    if (*active) fn();
  }
}

Task<void> ReportProblem::prepare(TabRef capturing) {
  if (phase_.kind == ReportPhase::Kind::sending) co_return;
  if (phase_.kind == ReportPhase::Kind::sent) {
    note_.clear();
    images_.clear();
    includeLog_ = false;
  }
  // Said as the window opens, before anyone writes a note in vain.
  phase_ = hasSite() ? ReportPhase::editing() : ReportPhase::failed(std::string(kNoSiteMessage));
  changed();
  // An image still being encoded counts as content too, so no page picture is added beside it.
  if (!images_.empty() || pending_ > 0 || !capturing || !setup_.snapshotPage) co_return;
  auto snapshotPage = setup_.snapshotPage;
  auto taking = callback<ImageRef>(
      [snapshotPage, capturing](Completion<ImageRef> done) { snapshotPage(capturing, done); });
  std::optional<ImageRef> picture = co_await taking;
  // Two layers are tested: the optional is empty when the wait gave no result, the pointer is null
  // when there was no picture.
  if (picture && *picture) co_await add(*picture);
}

Task<bool> ReportProblem::attach(ImageRef image, std::filesystem::path file) {
  if (!hasRoom()) co_return false;
  // The place is taken before the wait, with nothing between check and count. With two images
  // attached, a first call makes 2 + 1 = 3, and a second one started meanwhile finds no room.
  ++pending_;
  ImageCodec* codec = setup_.codec;
  auto offThread = setup_.offThread;
  auto work = callback<std::optional<EncodedImage>>(
      [offThread, codec, image, file](Completion<std::optional<EncodedImage>> done) {
        offThread([codec, image, file, done] {
          done(image ? encodeForReport(*codec, image) : encodeFileForReport(*codec, file));
        });
      });
  std::optional<std::optional<EncodedImage>> encoded = co_await work;
  // Given back before the result is judged, so a failed encoding frees its place as well.
  --pending_;
  if (!encoded || !*encoded) co_return false;
  EncodedImage& picked = **encoded;
  images_.push_back({base::new_uuid_v4(), SharedBytes(std::move(picked.data)), std::move(picked.type),
                     std::move(picked.preview)});
  changed();
  co_return true;
}

// Named arguments only: GCC 12 destroys some temporaries made for a
// coroutine's parameters twice.
Task<bool> ReportProblem::add(ImageRef image) {
  const std::filesystem::path none;
  return attach(image, none);
}

Task<bool> ReportProblem::addFile(std::filesystem::path file) {
  const ImageRef none;
  return attach(none, file);
}

Task<bool> ReportProblem::addFiles(std::vector<std::filesystem::path> files) {
  bool any = false;
  for (const auto& file : files) {
    // Awaited in a statement of its own, so an earlier success cannot short-circuit the remaining
    // files. With one image attached and four good files, two are added, two find no room, and the
    // result is true.
    const std::optional<bool> added = co_await addFile(file);  // `file` is a named value
    any = (added && *added) || any;
  }
  co_return any;
}

void ReportProblem::remove(const std::string& id) {
  const auto before = images_.size();
  std::erase_if(images_, [&](const Attachment& a) { return a.id == id; });
  if (images_.size() != before) changed();
}

UploadRequest ReportProblem::requestFor(const Content& content, const std::string& base,
                                        const std::string& boundary) const {
  MultipartForm form(boundary);
  form.add("note", trimmedNote(content.note));
  // An address of only spaces and tabs leaves the part out altogether, while the log part is
  // present whenever it was asked for, even if empty.
  const std::string email = trimmedEmail(content.email);
  if (!email.empty()) form.add("email", email);
  form.add("app", setup_.appText);
  form.add("os", setup_.osText);
  if (content.includeLog) form.add("log", setup_.recentLog ? setup_.recentLog() : std::string());
  for (std::size_t i = 0; i < content.images.size(); ++i) {
    const Attachment& a = content.images[i];
    // Numbering starts at 1 and follows the attachment order: a JPEG in second place becomes
    // "image-2.jpg".
    const std::string name =
        "image-" + std::to_string(i + 1) + (a.type == "image/jpeg" ? ".jpg" : ".png");
    form.add("image", name, a.type, a.data);
  }
  return {reportEndpoint(base),
          {{"Content-Type", form.contentType()}, {"User-Agent", setup_.userAgent}},
          form.body()};
}

Task<void> ReportProblem::send() {
  if (phase_.kind == ReportPhase::Kind::sending || trimmedNote(note_).empty()) co_return;
  const std::optional<std::string> base = setup_.siteUrl ? setup_.siteUrl() : std::nullopt;
  if (!base) {
    phase_ = ReportPhase::failed(std::string(kNoSiteMessage));
    changed();
    co_return;
  }
  phase_ = ReportPhase::sending();
  changed();
  // Taken now, so edits made during the upload do not change which address is remembered.
  const std::string email = trimmedEmail(email_);
  // Large images make a large body: it is put together away from the main thread.
  const Content content = this->content();
  const std::string boundary = setup_.makeBoundary();
  const std::string site = *base;
  auto offThread = setup_.offThread;
  // The job reads the setup through this pointer, so the report must outlive it.
  const ReportProblem* self = this;
  auto building = callback<UploadRequest>(
      [offThread, self, content, site, boundary](Completion<UploadRequest> done) {
        offThread([self, content, site, boundary, done] {
          done(self->requestFor(content, site, boundary));
        });
      });
  std::optional<UploadRequest> built = co_await building;
  if (!built) {
    // A default reply supplies the message text, and failed() fixes the phase whatever kind
    // outcomeOf() gives.
    phase_ = ReportPhase::failed(outcomeOf(UploadReply{}, hostOf(site)).text);
    changed();
    co_return;
  }
  UploadRequest request = std::move(*built);
  // Read before the request is moved into the uploader, since the messages below still need it.
  const std::string host = hostOf(request.url);
  ReportUploader* uploader = setup_.uploader;
  auto uploading = callback<UploadReply>([uploader, &request](Completion<UploadReply> done) {
    uploader->upload(std::move(request), done);
  });
  std::optional<UploadReply> reply = co_await uploading;
  ReportPhase next = reply ? outcomeOf(*reply, host)
                           : ReportPhase::failed(outcomeOf(UploadReply{}, host).text);
  // Only a sent report stores the address, in its trimmed form; an empty one replaces an older
  // value.
  if (next.kind == ReportPhase::Kind::sent && setup_.store) {
    setup_.store->set(kEmailKey, SettingValue(email));
  }
  phase_ = std::move(next);
  changed();
}

}  // namespace qm::desktop
