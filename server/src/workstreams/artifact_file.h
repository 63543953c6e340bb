#pragma once
// One uploaded artifact file on its way into the artifacts folder. The folder
// is flat: a stored file is named by 32 hex digits of a random version-4 UUID
// and the extension of the name it was sent with (upload_extension); while it
// is written it lies beside them as "." + another such name + ".tmp", which the
// file service never serves. The content is appended as it arrives, so no
// upload holds a whole file in memory; a file that is not finished (too large,
// a client gone, a failed write) is removed with its object, and only a
// finished one is renamed to its stored name, after which nothing changes it.
//
// A stored file is on disk before its name is: finish() flushes the content
// and then renames, and sync_folder() flushes the folder's names, once for all
// the files of an upload, before the upload is answered. So a file an upload
// was answered with survives a crash of the machine, and a crash before that
// leaves at most a temporary file. While the content arrives the disk is told
// to start writing it back, so the final flush has little left to wait for.
//
// Every call does file I/O on the calling thread: run it on the blocking pool.
// Failures throw std::system_error. One object per file, used by one job at a
// time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace qm::workstreams {

// The extension an upload keeps, from the name it was sent with: the text
// after the last "." of the last path segment (a trailing "/" ignored), when
// that dot does not begin the segment and the text is 1 to 10 ASCII letters or
// digits; its case is kept. "a.tar.gz" gives "gz"; ".bashrc", "x.tar-gz" and
// "file" give none.
std::optional<std::string> upload_extension(std::string_view name);

// 32 lower-case hex digits of a new random version-4 UUID.
std::string random_uuid_hex();

// Whether `name` has the form of an upload's temporary file: "." + 32
// lower-case hex digits + ".tmp".
bool is_temporary_upload_name(std::string_view name);

struct RemovedUploads {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes from `folder` the temporary upload files (regular files with the
// name above, links not followed) last changed before `started`: those of a
// server that was killed while it wrote them; an upload of this run is never
// older than its start. Anything else in the folder is left alone, and a file
// that cannot be removed is skipped. Blocking.
RemovedUploads remove_unfinished_uploads(const std::filesystem::path& folder,
                                         std::filesystem::file_time_type started);

class ArtifactFile {
 public:
  // Creates the temporary file in `folder` (which must exist).
  explicit ArtifactFile(const std::filesystem::path& folder);
  ~ArtifactFile();  // removes the temporary file unless finished
  ArtifactFile(const ArtifactFile&) = delete;
  ArtifactFile& operator=(const ArtifactFile&) = delete;

  // Writes all of `bytes` at the end.
  void append(std::string_view bytes);
  // Flushes the content to disk, closes the file and moves it to its stored
  // name (with `extension` when given); gives that name.
  std::string finish(const std::optional<std::string>& extension);
  // Flushes the names of `folder` (those finish() gave) to disk.
  static void sync_folder(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path temporary_;
  os::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t written_back_ = 0;  // bytes whose write-back was started
  bool finished_ = false;
};

}  // namespace qm::workstreams
