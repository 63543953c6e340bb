#pragma once
// The filter between the host's "tar c" and the local "tar x" of the archive
// copy. tar would recreate whatever the stream holds: FIFOs (a FIFO at
// ".git/index" or under ".git/refs" hangs every git run that reads it),
// device nodes, and set-user-id, set-group-id and sticky bits. The filter
// passes on exactly what the rsync path keeps: regular files (hard links to
// them as well), folders and symbolic links, with their modes stripped of
// those three bits and opened to their owner (files readable, folders
// readable, writable and enterable), so the cleaning walk can read the whole
// copy as an ordinary user. FIFOs and device nodes are dropped with the
// extended headers that name them.
//
// The host decides every byte, so the filter reads the stream the way the
// local tar does and refuses whatever it could read differently: a header
// whose checksum is wrong (tar would skip ahead looking for the next one, and
// could take a file's content for headers), a folder, link or special file
// with content, an entry of another type, a global or sparse extended header,
// or an extended header past 1 MiB. A refusal ends the copy.
//
// Pure computation over bytes, no I/O; one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::remote {

class ArchiveFilter {
 public:
  // Takes the next bytes of the stream and appends what passes to `out`.
  // Returns false once the stream is refused (refusal() says why); nothing
  // more passes after that. After the end-of-archive block, the rest of the
  // stream (tar's padding) is read and dropped.
  bool feed(std::string_view bytes, std::string& out);
  // At the end of the stream: the refusal when the stream is refused or stops
  // inside an entry or its headers; nothing when it ended between entries.
  std::optional<std::string> finish();

  const std::string& refusal() const { return refusal_; }

 private:
  enum class Phase { Header, Data, Extended, Ended, Refused };

  bool refuse(std::string reason);
  bool take_header(std::string& out);
  bool take_extended();

  Phase phase_ = Phase::Header;
  std::string header_;  // the header being gathered, up to 512 bytes
  // The extended headers (GNU long names, pax records) of the next entry,
  // held until its own header says whether it is kept.
  std::string held_;
  std::string extended_;  // the content of the extended header being read, padded
  std::size_t extended_size_ = 0;
  char extended_type_ = 0;
  // What the held extended headers say of the next entry.
  std::optional<std::uint64_t> pax_size_;
  bool named_as_folder_ = false;
  std::uint64_t left_ = 0;  // content and padding bytes left of the current entry or header
  std::string refusal_;
};

}  // namespace qm::remote
