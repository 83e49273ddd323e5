// The mount table: which paths lie on a file server or a FUSE file system,
// judged from mountinfo's text alone.
#include "platform/posix/mount_table.h"

#include <gtest/gtest.h>

#include <string>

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
  const char* label;
  std::string path;
  std::string working_directory;
  bool remote;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.label; }

class MountTablePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MountTablePathTest, JudgesByTheDeepestMountPointOnThePath) {
  const MountTable table = MountTable::Parse(kMountinfo);
  EXPECT_EQ(table.IsRemote(GetParam().path, GetParam().working_directory), GetParam().remote);
}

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
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "proc", "fusectl",
                           "vfat", ""}) {
    EXPECT_FALSE(MountTable::IsRemoteType(type)) << type;
  }
}

TEST(MountTableTest, WithoutARemoteMountNothingIsRemote) {
  const MountTable table = MountTable::Parse(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n34 22 0:43 / /tmp rw - tmpfs tmpfs rw\n");
  EXPECT_FALSE(table.AnyRemote());
  EXPECT_FALSE(table.IsRemote("NODE1\\PCBOARD.DAT", ""));
  EXPECT_FALSE(MountTable().IsRemote("/srv/share/PCBOARD.DAT", "/"));
}

}  // namespace
}  // namespace datwatch
