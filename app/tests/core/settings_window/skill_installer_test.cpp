// The agent skill installer and the Agents pane's model on a temporary home
// and resources folder: real files, real folders, real links.
#include "core/settings_window/skill_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/settings_window/agents_model.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using Status = SkillInstaller::Status;
using qm::testing::read_file;

// The installed copies are compared with this text byte for byte. The "one byte changed" case
// below repeats it with a capital E in the name, so a change here has to be made there too, or
// that case no longer differs by one byte.
const std::string kSkill =
    "---\nname: quillmere\ndescription: test skill\n---\n\nFind the server on localhost.\n";

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends, and a read straight after
// sees the whole text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry under `root` with its kind and bytes, so "unchanged" can be checked.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a root that is a dangling link still counts as
  // existing. A missing root gives an empty map, the same result as an empty folder.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), root);
    // The link check has to come first: is_directory follows links, so a link to a folder would
    // otherwise be recorded as "folder" and a swap of one for the other would go unnoticed.
    if (it->is_symlink()) {
      out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel.string()] = "folder";
    } else {
      out[rel.string()] = read_file(it->path());
    }
  }
  return out;
}

struct Rig {
  // Declared first because the initializers of resources and home below read it, and members are
  // initialized in declaration order.
  qm::testing::TempDir dir;
  fs::path resources = dir / "share/quillmere";
  fs::path home = dir / "home";
  // Passing nullopt leaves out the skill file and its folder, which stands for a build without the
  // skill. An empty string is different: the file exists with no bytes.
  explicit Rig(std::optional<std::string> skill = kSkill) {
    fs::create_directories(home);
    if (skill) write(SkillInstaller::skillFile(resources), *skill);
  }
  // The last two values are the test-run flag and the real home folder. With false and no folder,
  // the refusal checked in the real-home test cannot get in the way.
  SkillInstaller installer() const {
    return SkillInstaller({resources, home, false, std::nullopt});
  }
  // For "claude" this is home/.claude/skills/quillmere/SKILL.md. The argument is the target's id,
  // the same word that keys statuses().
  fs::path copy(const std::string& agent) const {
    return home / ("." + agent) / "skills/quillmere/SKILL.md";
  }
};

TEST(SkillInstaller, WithoutTheSkillFileNothingIsTouchedAndEveryTargetIsUnavailable) {
  Rig rig(std::nullopt);
  // This folder would be removed by an install that succeeds, as a later test shows. Finding it
  // intact proves that the missing skill is noticed before any cleaning up starts.
  write(rig.home / ".claude/skills/hollowtide/SKILL.md", "---\nname: hollowtide\n");
  const auto before = tree(rig.home);
  const auto installer = rig.installer();
  EXPECT_EQ(
      installer.installAll(),
      (SkillInstaller::Error{"Quillmere.skill", 1, "The skill is missing from the app bundle."}));
  EXPECT_EQ(tree(rig.home), before);
  for (const auto& t : installer.targets()) EXPECT_EQ(installer.status(t), Status::unavailable);
}

TEST(SkillInstaller, InstallsThreeEqualCopiesWithTheirFoldersAndAgainWithoutLeftovers) {
  Rig rig;
  // One agent folder exists beforehand and the other two do not, so the install has to cope with
  // both.
  fs::create_directories(rig.home / ".claude");
  const auto installer = rig.installer();
  // An assertion rather than an expectation, because the indexing below would run past the end of
  // a shorter list. Other tests rely on this order: targets()[0] is Claude Code and rows()[1] is
  // GitHub Copilot.
  ASSERT_EQ(installer.targets().size(), 3u);
  EXPECT_EQ(installer.targets()[0].name, "Claude Code");
  EXPECT_EQ(installer.targets()[1].name, "GitHub Copilot");
  EXPECT_EQ(installer.targets()[2].name, "Other agents (~/.agents)");
  EXPECT_EQ(installer.installAll(), std::nullopt);
  for (const char* agent : {"claude", "copilot", "agents"}) {
    SCOPED_TRACE(agent);
    EXPECT_EQ(read_file(rig.copy(agent)), kSkill);
    EXPECT_EQ(testing::fileMode(rig.copy(agent)), 0644u);
  }
  EXPECT_EQ(installer.statuses(), (std::map<std::string, Status>{{"agents", Status::current},
                                                                 {"claude", Status::current},
                                                                 {"copilot", Status::current}}));
  // The snapshot covers the whole home folder, so a stray file left by the second install would
  // show up anywhere in it.
  const auto first = tree(rig.home);
  EXPECT_EQ(installer.installAll(), std::nullopt);
  EXPECT_EQ(tree(rig.home), first) << "the same bytes, and no temporary file left";
  for (const auto& t : installer.targets()) EXPECT_EQ(installer.status(t), Status::current);
}

TEST(SkillInstaller, RemovesOnlyFormerFoldersWhoseOwnSkillNamesThem) {
  struct Case {
    std::string name;
    std::string folder;  // under the Claude Code skills folder
    std::map<std::string, std::string> files;
    bool removed;
  };
  // A folder goes only when its SKILL.md starts with exactly "---\n" and the name that follows
  // equals the folder's own name. The closing "---" is not required, as the veld-mark case shows.
  // A removed folder goes whole, with files such as notes/a.txt.
  const Case cases[] = {
      {"hollowtide naming itself",
       "hollowtide",
       {{"SKILL.md", "---\nname: hollowtide\ndescription: x\n---\n"}, {"notes/a.txt", "a"}},
       true},
      {"veld-mark naming itself", "veld-mark", {{"SKILL.md", "---\nname: veld-mark\n"}}, true},
      {"another name", "hollowtide", {{"SKILL.md", "---\nname: someone-else\n"}}, false},
      {"carriage returns", "hollowtide", {{"SKILL.md", "---\r\nname: hollowtide\r\n"}}, false},
      {"byte-order mark",
       "hollowtide",
       {{"SKILL.md", "\xEF\xBB\xBF---\nname: hollowtide\n"}},
       false},
      {"no SKILL.md", "hollowtide", {{"README.md", "---\nname: hollowtide\n"}}, false},
      {"veld-mark naming hollowtide",
       "veld-mark",
       {{"SKILL.md", "---\nname: hollowtide\n"}},
       false},
      {"no front matter", "hollowtide", {{"SKILL.md", "name: hollowtide\n"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const fs::path folder = rig.home / ".claude/skills" / c.folder;
    for (const auto& [name, text] : c.files) write(folder / name, text);
    // Keeping a folder is no error: the install reports success in the kept cases as well as the
    // removed ones.
    EXPECT_EQ(rig.installer().installAll(), std::nullopt);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    if (!c.removed) {
      for (const auto& [name, text] : c.files) EXPECT_EQ(read_file(folder / name), text);
    }
  }
}

TEST(SkillInstaller, AFormerFolderThatIsALinkStaysWithItsTarget) {
  Rig rig;
  const fs::path outside = rig.dir / "elsewhere";
  // Read through the link, this file names hollowtide and would qualify for removal. What keeps
  // the folder is therefore the link itself, not its contents.
  write(outside / "SKILL.md", "---\nname: hollowtide\n");
  write(outside / "keep.txt", "keep");
  fs::create_directories(rig.home / ".claude/skills");
  fs::create_directory_symlink(outside, rig.home / ".claude/skills/hollowtide");
  EXPECT_EQ(rig.installer().installAll(), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(rig.home / ".claude/skills/hollowtide"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "SKILL.md"), "---\nname: hollowtide\n");
}

TEST(SkillInstaller, AFileInTheSecondAgentsPlaceStopsThereWithTheSystemsError) {
  Rig rig;
  // The three targets are set up to end differently: the first can finish, the second has a
  // regular file where its folder belongs, and the third holds a former folder that would vanish
  // if it were visited.
  write(rig.home / ".claude/skills/hollowtide/SKILL.md", "---\nname: hollowtide\n");
  write(rig.home / ".copilot", "a file");
  write(rig.home / ".agents/skills/veld-mark/SKILL.md", "---\nname: veld-mark\n");
  const auto third = tree(rig.home / ".agents");
  const auto error = rig.installer().installAll();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ENOTDIR);
  // The path in the message is the folder that was to be created, not the file standing in its
  // way.
  EXPECT_EQ(error->description,
            (rig.home / ".copilot/skills/quillmere").string() + ": Not a directory");
  // The first target's new copy and its cleanup stay in place; the later failure does not roll
  // them back.
  EXPECT_EQ(read_file(rig.copy("claude")), kSkill);
  EXPECT_FALSE(fs::exists(rig.home / ".claude/skills/hollowtide"));
  EXPECT_EQ(read_file(rig.home / ".copilot"), "a file");
  EXPECT_EQ(tree(rig.home / ".agents"), third) << "later targets are not visited";
}

TEST(SkillInstaller, AWriteThatFailsLeavesTheOldCopyWholeAndNoTemporaryFile) {
  // The skill is 4096 bytes, far over the 100-byte limit set below, while the old copy of 9 bytes
  // fits under it.
  Rig rig(std::string(4096, 's'));
  write(rig.copy("claude"), "old copy\n");
  // A file size limit makes the write fail as a full disk would, even for root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ would by default kill the process at the limit; ignored, it lets the write return
  // EFBIG. The child leaves through _exit, so the destructors of the Rig it shares with the parent
  // do not run twice.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both lowered, which an ordinary process cannot undo. That is why it
    // happens in a child and not in the test process itself.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto error = rig.installer().installAll();
    ::_exit(error && error->code == EFBIG ? 0 : 1);
  }
  int status = 0;
  // The child has to be finished before the files are looked at, since both processes work on the
  // same folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(rig.copy("claude")), "old copy\n");
  EXPECT_EQ(testing::listNames(rig.copy("claude").parent_path()),
            std::vector<std::string>{"SKILL.md"});
}

TEST(SkillInstaller, ATestRunNeverInstallsIntoTheRealHomeFolder) {
  Rig rig;
  fs::create_directory_symlink(rig.home, rig.dir / "home-link");
  // The same home is given by its own path and through a link. Comparing the paths as text would
  // miss the second, so both must be refused.
  for (const fs::path& home : {rig.home, rig.dir / "home-link"}) {
    SCOPED_TRACE(home);
    SkillInstaller installer({rig.resources, home, true, rig.home});
    EXPECT_EQ(installer.installAll(),
              (SkillInstaller::Error{"Quillmere.skill", 2,
                                     "Not installed: this test run uses the real home folder."}));
    EXPECT_EQ(tree(rig.home), (std::map<std::string, std::string>{}));
  }
  // A test run may install when its home is another folder than the real one. The folder named
  // here as real does not exist, and that must not count as an error.
  SkillInstaller own({rig.resources, rig.home, true, rig.dir / "someone"});
  EXPECT_EQ(own.installAll(), std::nullopt);
}

TEST(SkillInstaller, TheStatusComparesTheCopyByteForByte) {
  struct Case {
    std::string name;
    std::string skill;
    // With nullopt no copy is written at all, which gives missing; an empty string writes an empty
    // file, which gives outdated unless the skill is empty too.
    std::optional<std::string> copy;
    Status status;
  };
  const Case cases[] = {
      {"equal", kSkill, kSkill, Status::current},
      {"one byte changed", kSkill,
       "---\nname: quillmerE\ndescription: test skill\n---\n\nFind the server on localhost.\n",
       Status::outdated},
      {"empty copy", kSkill, "", Status::outdated},
      {"both empty", "", "", Status::current},
      {"deleted", kSkill, std::nullopt, Status::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.skill);
    if (c.copy) write(rig.copy("claude"), *c.copy);
    const auto installer = rig.installer();
    EXPECT_EQ(installer.status(installer.targets()[0]), c.status);
  }
}

TEST(AgentsModel, RowsFollowTheLastRefreshAndTheButtonFollowsTheDisk) {
  Rig rig;
  const auto installer = rig.installer();
  AgentsModel model(installer);
  // No refresh has been called yet, so the model must already have read the statuses when it was
  // made or start from this text.
  for (const auto& row : model.rows()) EXPECT_EQ(row.text, "Not installed") << row.id;
  EXPECT_EQ(model.buttonTitle(), "Install for All Agents");
  EXPECT_EQ(model.message(), std::nullopt);

  model.install();
  EXPECT_EQ(model.message(), "Installed.");
  for (const auto& row : model.rows()) {
    EXPECT_EQ(row.text, "Up to date") << row.id;
    EXPECT_TRUE(row.current);
  }
  EXPECT_EQ(model.buttonTitle(), "Reinstall");

  // The copy is removed behind the model's back. The rows keep their last reading, while the
  // button title looks at the disk on the call, and one missing copy is enough to turn it back
  // from "Reinstall".
  fs::remove(rig.copy("copilot"));
  EXPECT_EQ(model.rows()[1].text, "Up to date") << "no refresh yet";
  EXPECT_EQ(model.buttonTitle(), "Install for All Agents");
  model.refresh();
  EXPECT_EQ(model.rows()[1].text, "Not installed");
  EXPECT_EQ(model.message(), "Installed.") << "kept until the next install";

  EXPECT_EQ(AgentsModel::command(9000), "curl -fsS http://localhost:9000/api/docs/agents");
  EXPECT_EQ(AgentsModel::command(8788), "curl -fsS http://localhost:8788/api/docs/agents");
}

TEST(AgentsModel, WithoutTheSkillFileRowsSayNotInThisBuildAndInstallSaysWhy) {
  Rig rig(std::nullopt);
  const auto installer = rig.installer();
  AgentsModel model(installer);
  model.refresh();
  for (const auto& row : model.rows()) EXPECT_EQ(row.text, "Not in this build") << row.id;
  EXPECT_EQ(model.buttonTitle(), "Install for All Agents");
  // On failure the message is the description of the installer's error, without its domain or
  // code.
  model.install();
  EXPECT_EQ(model.message(), "The skill is missing from the app bundle.");
}

}  // namespace
}  // namespace qm::desktop
