#include "web/compressed_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "os/unique_fd.h"
#include "support/temp_dir.h"

namespace qm::web {
namespace {

using qm::testing::TempDir;
using qm::testing::write_file;

// Text with a little repetition, as scripts have.
std::string script_like(std::size_t n, unsigned seed) {
  std::string s;
  std::uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "function f" + std::to_string((x >> 8) % 5000) + "(a,b){return a+b*" +
         std::to_string((x >> 16) % 97) + "}";
  }
  s.resize(n);
  return s;
}

// A file in the folder, open, with the key the file service would give it.
struct OpenFile {
  OpenFile(const TempDir& dir, const std::string& name, const std::string& content,
           ContentCoding coding = ContentCoding::Gzip)
      : path(dir / name) {
    write_file(path, content);
    fd = os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(fd.get(), &st);
    key = {path.string(), static_cast<std::uint64_t>(st.st_size),
           st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, coding};
  }
  std::filesystem::path path;
  os::UniqueFd fd;
  CompressedFileCache::Key key;
};

TEST(CompressedFileCache, MakesEachFormOnceAtTheHighestLevel) {
  TempDir dir;
  CompressedFileCache cache;
  const std::string text = script_like(50000, 1);
  OpenFile gz(dir, "app.js", text, ContentCoding::Gzip);
  auto first = cache.get(gz.key, gz.fd.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, compress(ContentCoding::Gzip, text, kStaticLevel));
  EXPECT_EQ(cache.get(gz.key, gz.fd.get()), first);  // the same bytes, not a copy
  EXPECT_EQ(cache.made(), 1u);

  // Another coding, or another version of the file, is another form.
  CompressedFileCache::Key br = gz.key;
  br.coding = ContentCoding::Brotli;
  EXPECT_EQ(*cache.get(br, gz.fd.get()), compress(ContentCoding::Brotli, text, kStaticLevel));
  CompressedFileCache::Key touched = gz.key;
  touched.mtime_ns += 1;
  EXPECT_FALSE(cache.get(touched, gz.fd.get()));  // the file does not have that time
  EXPECT_EQ(cache.made(), 2u);
  EXPECT_EQ(cache.held_bytes(), first->size() + cache.get(br, gz.fd.get())->size());
}

// A form made from a file that is not what its key says (it changed between the
// check and the read) would be served for the old version: it is not kept.
TEST(CompressedFileCache, KeepsNothingForAFileThatIsNotWhatItsKeySays) {
  TempDir dir;
  CompressedFileCache cache;
  OpenFile f(dir, "app.js", script_like(20000, 2));
  for (std::uint64_t size : {f.key.size - 1, f.key.size + 1}) {
    CompressedFileCache::Key wrong = f.key;
    wrong.size = size;
    EXPECT_FALSE(cache.get(wrong, f.fd.get())) << size;
  }
  EXPECT_EQ(cache.made(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_TRUE(cache.get(f.key, f.fd.get()));
}

TEST(CompressedFileCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  TempDir dir;
  std::vector<OpenFile> files;
  for (unsigned i = 0; i < 4; ++i) {
    files.emplace_back(dir, "f" + std::to_string(i) + ".js", script_like(40000, 10 + i));
  }
  const std::size_t one =
      compress(ContentCoding::Gzip, script_like(40000, 10), kStaticLevel).size();
  // Room for about two and a half forms.
  CompressedFileCache cache(one * 5 / 2, 1u << 20);
  cache.get(files[0].key, files[0].fd.get());
  cache.get(files[1].key, files[1].fd.get());
  cache.get(files[0].key, files[0].fd.get());  // now the most recent
  cache.get(files[2].key, files[2].fd.get());  // over the budget: drops files[1]
  EXPECT_EQ(cache.made(), 3u);
  EXPECT_LE(cache.held_bytes(), one * 5 / 2);
  cache.get(files[0].key, files[0].fd.get());
  cache.get(files[2].key, files[2].fd.get());
  EXPECT_EQ(cache.made(), 3u) << "kept forms were made again";
  cache.get(files[1].key, files[1].fd.get());
  EXPECT_EQ(cache.made(), 4u) << "the least recently used form was kept";

  // A file over the size limit gets no form at all.
  CompressedFileCache small(1u << 20, 1000);
  EXPECT_FALSE(small.get(files[3].key, files[3].fd.get()));
  EXPECT_EQ(small.made(), 0u);
}

// The first page load asks for one file from many connections at once; the
// slow highest-level compression runs once and the others wait for its result.
TEST(CompressedFileCache, CallersThatWantTheSameFormAtOnceShareOneMaking) {
  TempDir dir;
  CompressedFileCache cache;
  OpenFile f(dir, "bundle.js", script_like(300000, 3), ContentCoding::Brotli);
  constexpr int kCallers = 6;
  std::latch start(kCallers);
  std::vector<std::shared_ptr<const std::string>> got(kCallers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = cache.get(f.key, f.fd.get());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.made(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace qm::web
