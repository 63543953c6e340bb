#pragma once
// SoupFeedReader: reads an update feed over HTTP with libsoup, "file:" through
// FileFeedReader. A read is cut off after FeedReader::kTimeout as a whole and
// after FeedReader::kLimit bytes; redirects are not followed, so an https
// address cannot hand the read to a plain one. GTK main thread only.
#include "core/updates/updates.h"

typedef struct _SoupSession SoupSession;

namespace qm::desktop {

class SoupFeedReader final : public FeedReader {
 public:
  SoupFeedReader();
  ~SoupFeedReader() override;
  void read(const std::string& url, std::function<void(Result)> done) override;

 private:
  SoupSession* session_ = nullptr;
};

}  // namespace qm::desktop
