// The mount table: which paths lie on a file server or a FUSE file system,
// judged from mountinfo's text alone.
#include "platform/posix/mount_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace datwatch {
namespace {

// A root on ext4, a share, a local disk mounted inside the share, a FUSE
// file system whose mount point holds a space, an automount point, and a
// tmpfs.
constexpr char kMountinfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /srv/share rw,relatime shared:7 - nfs4 server:/export rw,vers=4.2\n"
    "31 30 8:17 / /srv/share/local rw,relatime - ext4 /dev/sdb1 rw\n"
    "32 22 0:41 / /mnt/my\\040disk rw,nosuid,nodev master:3 - fuse.sshfs host: rw,user_id=0\n"
    "33 22 0:42 / /net rw - autofs systemd-1 rw,fd=40\n"
    "34 22 0:43 / /tmp rw,nosuid - tmpfs tmpfs rw\n"
    "an unreadable line\n";

struct PathCase {
  // Also used as the googletest name of the case, so it may hold only letters, digits and
  // underscores.
  const char* label;
  std::string path;
  std::string working_directory;
  bool remote;
};

// googletest finds this by argument-dependent lookup and prints the label in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.label; }

class MountTablePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MountTablePathTest, JudgesByTheDeepestMountPointOnThePath) {
  // The text ends with a line that does not parse; the mounts before it must still be found.
  const MountTable table = MountTable::Parse(kMountinfo);
  EXPECT_EQ(table.IsRemote(GetParam().path, GetParam().working_directory), GetParam().remote);
}

// The deepest matching mount decides: /srv/share/local is ext4 and so local, though it lies inside
// an NFS share. Matching goes by whole components, so /srv/shared is not under /srv/share. ".." is
// resolved in the text first, which makes /srv/share/../bbs local. A relative path with no known
// working directory counts as remote, as it could lie on the share.
INSTANTIATE_TEST_SUITE_P(
    Paths, MountTablePathTest,
    ::testing::Values(
        PathCase{"LocalRoot", "/srv/bbs/NODE1/PCBOARD.DAT", "/", false},
        PathCase{"Share", "/srv/share/NODE1/PCBOARD.DAT", "/", true},
        PathCase{"ShareItself", "/srv/share", "/", true},
        PathCase{"Backslashes", "\\srv\\share\\NODE1\\PCBOARD.DAT", "/", true},
        PathCase{"AnotherCase", "/SRV/Share/NODE1/PCBOARD.DAT", "/", true},
        PathCase{"OnlyWholeComponents", "/srv/shared/NODE1/PCBOARD.DAT", "/", false},
        PathCase{"LocalDiskInsideTheShare", "/srv/share/local/NODE1/PCBOARD.DAT", "/", false},
        PathCase{"EscapedMountPoint", "/mnt/my disk/NODE1/PCBOARD.DAT", "/", true},
        PathCase{"Automount", "/net/host/bbs/PCBOARD.DAT", "/", true},
        PathCase{"DotsAndDoubleSeparators", "/srv//./bbs/../share/NODE1/PCBOARD.DAT", "/", true},
        PathCase{"DotDotOutOfTheShare", "/srv/share/../bbs/PCBOARD.DAT", "/", false},
        PathCase{"RelativeBelowTheShare", "NODE1\\PCBOARD.DAT", "/srv/share", true},
        PathCase{"RelativeOutOfTheShare", "..\\bbs\\PCBOARD.DAT", "/srv/share", false},
        PathCase{"RelativeLocal", "NODE1\\PCBOARD.DAT", "/tmp/bbs", false},
        PathCase{"RelativeWithoutWorkingDirectory", "NODE1\\PCBOARD.DAT", "", true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(MountTableTest, RemoteTypes) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse", "fuseblk",
                           "fuse.sshfs", "fuse.dw_slowfs", "autofs", "virtiofs"}) {
    EXPECT_TRUE(MountTable::IsRemoteType(type)) << type;
  }
  // "fusectl" shows that a bare "fuse" prefix is not enough: the type must be a listed name or
  // carry the dot, as "fuse.sshfs" does.
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "proc", "fusectl",
                           "vfat", ""}) {
    EXPECT_FALSE(MountTable::IsRemoteType(type)) << type;
  }
}

TEST(MountTableTest, WithoutARemoteMountNothingIsRemote) {
  const MountTable table = MountTable::Parse(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n34 22 0:43 / /tmp rw - tmpfs tmpfs rw\n");
  EXPECT_FALSE(table.AnyRemote());
  // The same kind of path is remote in the cases above; with no remote mount in the table, the
  // unknown working directory no longer matters.
  EXPECT_FALSE(table.IsRemote("NODE1\\PCBOARD.DAT", ""));
  EXPECT_FALSE(MountTable().IsRemote("/srv/share/PCBOARD.DAT", "/"));
}

// ---------------------------------------------------------------------------
// ShareOf: the path followed as the kernel's lookup would, on a local tree
// (a temporary directory) with a share at ROOT/share that the test's own
// mount table lists (nothing is mounted there: a lookup that reached it
// would find a plain directory, so a wrong answer cannot hang).

class ShareOfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be a writable buffer, and root_ is
    // copied from it only afterwards.
    char pattern[] = "/tmp/datwatch-share-of-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/share/tmp");
    fs::create_directories(root_ + "/Local/Dir");
    fs::create_symlink(root_ + "/share", root_ + "/Local/to-share");
    // A relative target starts from the link's own directory, so this leads to ROOT/share/NODE1.
    // NODE1 is never created, and the lookup must report the share all the same.
    fs::create_symlink("../share/NODE1", root_ + "/Local/Relative");
    // The link points to itself, so a lookup that follows links without a bound would never
    // return.
    fs::create_symlink("loop", root_ + "/Local/loop");
    // Built at run time because the temporary directory has a new name on each run. The tmpfs
    // entry lies below the share, for the case of a local mount inside it.
    table_ = MountTable::Parse("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                               "30 22 0:40 / " + root_ + "/share rw - fuse.slow slow rw\n"
                               "31 30 0:41 / " + root_ + "/share/tmp rw - tmpfs tmpfs rw\n");
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  MountTable table_;
};

TEST_F(ShareOfTest, FollowsLinksDotDotAndCaseOnLocalDisksOnly) {
  const std::string share = root_ + "/share";
  // The expected share is the mount point's path, or an empty string when the lookup never touches
  // a share.
  struct Case {
    const char* label;
    std::string path;
    std::string working_directory;
    std::string share;
  };
  // Unlike IsRemote, this counts every step of the lookup: a path on the tmpfs at share/tmp still
  // yields the share, since the way there crosses it. DotDotIntoTheShare climbs from Local/Dir to
  // ROOT and then enters the share. A loop or a missing directory gives an empty string, while a
  // relative path without a working directory gives kUnknownShare.
  const std::vector<Case> cases = {
      {"OnTheShare", share + "/NODE1/PCBOARD.DAT", "", share},
      {"TheMountPointItself", share, "", share},
      {"LocalFile", root_ + "/Local/Dir/PCBOARD.DAT", "", ""},
      {"LinkIntoTheShare", root_ + "/Local/to-share/NODE1\\PCBOARD.DAT", "", share},
      {"RelativeLinkIntoTheShare", root_ + "/Local/Relative/PCBOARD.DAT", "", share},
      {"LinkInAnotherCase", root_ + "/LOCAL/TO-SHARE/NODE1/PCBOARD.DAT", "", share},
      // A lookup that steps onto the share counts, even when ".." leads it
      // off again.
      {"DotDotOffTheShare", root_ + "/Local/to-share/../Local/Dir/X", "", share},
      {"DotDotBeforeTheLink", root_ + "/Local/Dir/../Dir/X", "", ""},
      {"DotDotIntoTheShare", root_ + "/Local/Dir/../../share/X", "", share},
      {"RelativeBelowTheWorkingDirectory", "to-share/X", root_ + "/Local", share},
      {"WorkingDirectoryOnTheShare", "NODE1\\PCBOARD.DAT", share + "/NODE1", share},
      {"LocalMountInsideTheShare", share + "/tmp/NODE1/PCBOARD.DAT", "", share},
      {"ProcSelfRoot", "/proc/self/root" + share + "/X", "", share},
      {"LinkLoop", root_ + "/Local/loop/X", "", ""},
      {"NotThere", root_ + "/Gone/X", "", ""},
      {"RelativeBelowAnUnknownWorkingDirectory", "Local/X", "", MountTable::kUnknownShare},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_.ShareOf(c.path, c.working_directory), c.share) << c.label;
  }
}

TEST_F(ShareOfTest, ProcSelfCwdIsTheWorkingDirectory) {
  // The current directory belongs to the whole process, so it is saved here and restored before
  // the checks and before TearDown deletes the tree.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(root_ + "/Local");
  // /proc/self/cwd leads to ROOT/Local, where to-share points to the share. The path is absolute,
  // so the empty working directory does not make the answer unknown.
  const std::string through = table_.ShareOf("/proc/self/cwd/to-share/X", "");
  const std::string local = table_.ShareOf("/proc/self/cwd/Dir/X", "");
  std::filesystem::current_path(before);
  EXPECT_EQ(through, root_ + "/share");
  EXPECT_EQ(local, "");
}

TEST(MountTableTest, WithoutAShareNothingIsLookedUp) {
  const MountTable table = MountTable::Parse("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  // With only a local root in the table, even a path through a /proc link gives the empty answer.
  EXPECT_EQ(table.ShareOf("/proc/self/root/anything", ""), "");
}

}  // namespace
}  // namespace datwatch
