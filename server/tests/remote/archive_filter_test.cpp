// The filter of the tar stream between the host and the local tar: real
// archives made by tar (GNU and pax formats) of a tree with every kind of
// entry, fed in pieces of every size and extracted by the real tar; then
// streams written by hand that tar could read otherwise than the filter.
#include "remote/archive_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// The stream fed to a new filter in pieces of `piece` bytes; the refusal, if any.
std::pair<std::string, std::optional<std::string>> filtered(const std::string& stream,
                                                            std::size_t piece) {
  // Once a feed is refused, the pair holds what was written to `out` so far and the reason, and
  // finish() is not called. Otherwise finish() gives the verdict on how the stream ended, so an
  // empty stream goes straight to it.
  ArchiveFilter filter;
  std::string out;
  // `piece` must be above 0, or the loop never advances. substr shortens the last view: 1300 bytes
  // in pieces of 512 arrive as 512, 512 and 276.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (!filter.feed(std::string_view(stream).substr(at, piece), out))
      return {out, filter.refusal()};
  }
  return {out, filter.finish()};
}

// A ustar header, checksum included, as tar writes one.
std::string header(const std::string& name, char type, std::uint64_t size, unsigned mode = 0644) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  auto octal = [&](std::size_t at, std::size_t length, std::uint64_t value) {
    char digits[32];
    // Writes length - 1 zero-padded octal digits and leaves the field's last byte as it was: a
    // size of 5 becomes 00000000005 at 124 to 134, and the NUL at 135 stays. A value with more
    // digits would make the block longer than 512 bytes and shift the fields behind it.
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(length - 1),
                  static_cast<unsigned long long>(value));
    h.replace(at, length - 1, digits);
  };
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  h.replace(257, 8, std::string("ustar") + '\0' + "00");
  // The checksum is defined over the header with its own field read as eight spaces, so this has
  // to come after the other fields and before the sum.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // char may be signed; without the cast, bytes above 127 would be subtracted.
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Six digits are enough, as 512 bytes of 255 add up to 377000 octal. The field's last two bytes
  // stay spaces.
  octal(148, 7, sum);
  return h;
}

std::string padded(std::string content) {
  // Rounds up to whole blocks: 3 bytes become 512, 512 stay 512, and empty content stays empty, so
  // it adds no block.
  content.resize((content.size() + 511) / 512 * 512, '\0');
  return content;
}

// A pax record "{length} {key}={value}\n".
std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is raised until it agrees with itself. For
  // path=from-pax.txt the body has 19 bytes: 20 is tried first, but two digits and 19 make 21, and
  // 21 fits. For size=5 the first try, 9, is right.
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string end_blocks() { return std::string(1024, '\0'); }

class ArchiveFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tree / "plain.txt", "plain\n");
    write_file(tree / "tool", "#!/bin/sh\n");
    fs::permissions(tree / "tool", static_cast<fs::perms>(04755));
    fs::create_directories(tree / "shared");
    fs::permissions(tree / "shared", static_cast<fs::perms>(03777));
    fs::create_directories(tree / "closed/inner");
    write_file(tree / "closed/inner/deep.txt", "deep\n");
    fs::create_symlink("plain.txt", tree / "link");
    fs::create_hard_link(tree / "plain.txt", tree / "hard");
    // 154 characters, and 120 for the link target below: both exceed the 100-byte fields of a
    // plain header, so the gnu and pax formats have to put them into extended headers.
    long_name = std::string(150, 'n') + ".txt";
    write_file(tree / long_name, "long\n");
    fs::create_symlink(std::string(120, 't'), tree / "long-link");
    // A file whose content is a tar stream of its own: the filter must pass it
    // on as content, never read it as entries.
    inner_stream =
        header("inner-fifo", '6', 0) + header("inner.txt", '0', 3) + padded("abc") + end_blocks();
    write_file(tree / "nested.tar", inner_stream);
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((tree / ".git-index").c_str(), 0644), 0);
    // The result is recorded and not asserted, because even root may be refused a device node, for
    // example in a container.
    devices =
        ::geteuid() == 0 && ::mknod((tree / "device").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    // Last: tar must still be able to read it.
    fs::permissions(tree / "closed", fs::perms::owner_write | fs::perms::owner_exec);
  }
  void TearDown() override { fs::permissions(tree / "closed", fs::perms::owner_all); }

  std::string archive(const std::string& format) {
    const fs::path file = tmp / ("made-" + format + ".tar");
    testing::run_shell_ok("tar --format=" + format + " -C " + shell_quote(tree.string()) + " -cf " +
                          shell_quote(file.string()) + " .");
    return read_file(file);
  }

  // Extracts `stream` with the copy's own tar arguments into a new folder.
  fs::path extract(const std::string& stream) {
    // A new folder per call (x0, x1 and so on) keeps files of an earlier extraction from
    // satisfying a later check; stream.tar itself is overwritten each time.
    const fs::path dest = tmp / ("x" + std::to_string(extractions++));
    fs::create_directories(dest);
    const fs::path file = tmp / "stream.tar";
    write_file(file, stream);
    testing::run_shell_ok("tar -xf " + shell_quote(file.string()) + " --no-same-owner -C " +
                          shell_quote(dest.string()));
    return dest;
  }

  TempDir tmp;
  fs::path tree = tmp / "tree";
  std::string long_name;
  std::string inner_stream;
  bool devices = false;
  int extractions = 0;
};

TEST_F(ArchiveFilterTest, KeepsFilesFoldersAndLinksWithoutSpecialBits) {
  // ustar has to stay last: its pass deletes names from the shared tree that the gnu and pax
  // passes expect.
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    std::string stream;
    if (std::string(format) == "ustar") {
      // ustar cannot hold the long names: a tree without them.
      fs::remove(tree / long_name);
      fs::remove(tree / "long-link");
    }
    stream = archive(format);
    const auto [whole, refusal] = filtered(stream, stream.size());
    ASSERT_EQ(refusal, std::nullopt) << *refusal;
    // Pieces of 511 and 513 bytes move the cut by one byte per block, so it falls in different
    // places of headers and contents. Both the output and the refusal are compared with those of
    // the unsplit feed.
    for (std::size_t piece : {1u, 7u, 511u, 512u, 513u, 4096u}) {
      EXPECT_EQ(filtered(stream, piece), filtered(stream, stream.size())) << piece;
    }

    const fs::path got = extract(whole);
    std::vector<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(got); it != fs::end(it); ++it) {
      // Does not follow links, so a link is judged as itself and the dangling long-link causes no
      // error.
      const fs::file_status st = it->symlink_status();
      const std::string rel = fs::relative(it->path(), got).string();
      seen.push_back(rel);
      EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st) || fs::is_symlink(st)) << rel;
      if (fs::is_symlink(st)) continue;
      EXPECT_EQ(
          st.permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit),
          fs::perms::none)
          << rel;
      // A folder needs read, write and enter for its owner. `closed` went in without read, so the
      // filter has to add it; for a file, read is enough.
      const fs::perms owner = fs::is_directory(st) ? fs::perms::owner_all : fs::perms::owner_read;
      EXPECT_EQ(st.permissions() & owner, owner) << rel;
    }
    for (const char* gone : {"fifo", ".git-index", "device"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(got / gone))) << gone;
    }
    EXPECT_EQ(read_file(got / "tool"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(got / "tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(read_file(got / "closed/inner/deep.txt"), "deep\n");
    EXPECT_EQ(fs::read_symlink(got / "link"), "plain.txt");
    EXPECT_TRUE(fs::equivalent(got / "hard", got / "plain.txt"));
    EXPECT_EQ(read_file(got / "nested.tar"), inner_stream);
    if (std::string(format) != "ustar") {
      EXPECT_EQ(read_file(got / long_name), "long\n");
      EXPECT_EQ(fs::read_symlink(got / "long-link"), std::string(120, 't'));
    }
  }
  // Placed after the checks, so a run without the node still fails if another entry is wrong.
  if (!devices) GTEST_SKIP() << "the device node needs root; the rest was checked";
}

TEST_F(ArchiveFilterTest, PaxSizesAndTheEndOfTheArchive) {
  // The content's length from a pax record, the header's own size left at 0.
  const std::string pax = pax_record("size", "5") + pax_record("path", "from-pax.txt");
  // Taking the size from the header would give x no content, and the block with hello would be
  // read as the next header. The z bytes behind the end blocks are no valid header, so reading on
  // past the end would not pass unnoticed.
  const std::string stream = header("PaxHeaders/x", 'x', pax.size()) + padded(pax) +
                             header("x", '0', 0) + padded("hello") + end_blocks() +
                             // After the end: whatever follows is not read.
                             header("after-the-end", '6', 0) + std::string(4096, 'z');
  const auto [out, refusal] = filtered(stream, 100);
  ASSERT_EQ(refusal, std::nullopt) << *refusal;
  const fs::path got = extract(out);
  EXPECT_EQ(read_file(got / "from-pax.txt"), "hello");
  EXPECT_FALSE(fs::exists(got / "after-the-end"));
  // A stream that ends between entries, without end blocks, is whole.
  EXPECT_EQ(filtered(header("a.txt", '0', 1) + padded("a"), 512).second, std::nullopt);
  // A dropped entry takes its extended headers with it.
  const std::string named = pax_record("path", "pipe-with-a-long-name");
  // The pax record names the FIFO. If it were passed on while the FIFO is dropped, tar would apply
  // it to the next entry and extract kept.txt under the wrong name.
  const std::string fifo = header("PaxHeaders/p", 'x', named.size()) + padded(named) +
                           header("p", '6', 0) + header("kept.txt", '0', 1) + padded("k") +
                           end_blocks();
  const auto [fifo_out, fifo_refusal] = filtered(fifo, 512);
  ASSERT_EQ(fifo_refusal, std::nullopt);
  EXPECT_EQ(fifo_out.find("pipe-with-a-long-name"), std::string::npos);
  EXPECT_EQ(read_file(extract(fifo_out) / "kept.txt"), "k");
}

TEST_F(ArchiveFilterTest, RefusesWhatTarCouldReadOtherwise) {
  std::string bad_sum = header("a.txt", '0', 1) + padded("a") + end_blocks();
  // Changed after the checksum was written, so the stored sum is one too low.
  bad_sum[0] = 'b';
  std::string v7 = header("a.txt", '0', 1);
  v7.replace(257, 8, std::string(8, '\0'));
  // The magic is blanked and the checksum worked out again, so that the format is what is wrong
  // with this header and not its sum.
  v7.replace(148, 8, "        ");
  unsigned sum = 0;
  for (char c : v7) sum += static_cast<unsigned char>(c);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  v7.replace(148, 6, digits);
  v7[154] = '\0';
  const std::string sparse = pax_record("GNU.sparse.major", "1");
  // The header says 0 and this record 512, so the effective size has to be judged, not the
  // header's.
  const std::string size_on_fifo = pax_record("size", "512");
  // Claims 99 bytes, though the record has 10.
  const std::string broken_pax = "99 size=1\n";
  // The refusal is compared word for word, so a stream must be refused for its own reason. The
  // numbers 83 and 86 are the character codes of S and V. The header past 1 MiB has no content
  // behind it, so its refusal must come from the declared size; waiting for the content would end
  // as a cut archive instead.
  struct Case {
    const char* name;
    std::string stream;
    std::string refusal;
  } cases[] = {
      {"a header whose checksum is wrong", bad_sum, "a header whose checksum does not match"},
      {"an old header without the ustar magic", v7 + padded("a") + end_blocks(),
       "a header in another format than ustar"},
      {"a global extended header", header("g", 'g', 0) + end_blocks(), "a global extended header"},
      {"a sparse file", header("x", 'x', sparse.size()) + padded(sparse) + header("s", '0', 0),
       "a sparse file"},
      {"a FIFO with content", header("p", '6', 512) + std::string(512, 'h') + end_blocks(),
       "a folder, link or special file with content"},
      {"a FIFO given content by a pax record",
       header("x", 'x', size_on_fifo.size()) + padded(size_on_fifo) + header("p", '6', 0) +
           std::string(512, 'h'),
       "a folder, link or special file with content"},
      {"a folder with content", header("d/", '5', 1) + padded("h"),
       "a folder, link or special file with content"},
      {"a file named as a folder", header("d/", '0', 1) + padded("h"), "a file named as a folder"},
      {"an old sparse entry", header("s", 'S', 0),
       "an entry of another type than file, folder, "
       "link, FIFO or device (83)"},
      {"a volume label", header("v", 'V', 0),
       "an entry of another type than file, folder, "
       "link, FIFO or device (86)"},
      {"an extended header past 1 MiB", header("L", 'L', (std::size_t{1} << 20) + 1),
       "an extended header past 1 MiB"},
      {"a malformed pax record", header("x", 'x', broken_pax.size()) + padded(broken_pax),
       "a malformed extended header"},
      {"an extended header without its entry", header("L", 'L', 3) + padded("abc") + end_blocks(),
       "an extended header without its entry"},
      {"a stream cut inside a file", header("a.txt", '0', 1000) + std::string(300, 'a'),
       "an archive that ends inside an entry"},
      {"a stream cut inside a header", header("a.txt", '0', 1).substr(0, 300),
       "an archive that ends inside an entry"},
  };
  for (const Case& c : cases) {
    // Byte by byte, block by block and in one piece: the reason must not depend on where the
    // stream was cut.
    for (std::size_t piece : {std::size_t{1}, std::size_t{512}, c.stream.size()}) {
      EXPECT_EQ(filtered(c.stream, piece).second, c.refusal) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace qm::remote
