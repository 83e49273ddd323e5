// The mount table: which mount a path's text reaches, which mounts are
// this machine's own, and which server serves a mount.
#include "platform/posix/share/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace datwatch {
namespace {

// A root on ext4, a share, a local disk mounted inside the share, a FUSE
// file system whose mount point holds a space, an automount point, a tmpfs
// mounted twice at one point, overlays over local and shared layers, and a
// stacking file system.
constexpr char kMountinfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /srv/share rw,relatime shared:7 - nfs4 server:/export rw,vers=4.2\n"
    "31 30 8:17 / /srv/share/local rw,relatime - ext4 /dev/sdb1 rw\n"
    "32 22 0:41 / /mnt/my\\040disk rw,nosuid,nodev master:3 - fuse.sshfs host: rw,user_id=0\n"
    "33 22 0:42 / /net rw - autofs systemd-1 rw,fd=40\n"
    "34 22 0:43 / /tmp rw,nosuid - tmpfs tmpfs rw\n"
    "35 34 0:44 / /tmp rw,nosuid - tmpfs second rw\n"
    "36 22 0:45 / /ov/local rw - overlay overlay rw,lowerdir=/lower1:/lower2,upperdir=/up,"
    "workdir=/work\n"
    "37 22 0:46 / /ov/shared rw - overlay overlay rw,lowerdir=/srv/share/lower,upperdir=/up,"
    "workdir=/work\n"
    "38 22 0:47 / /ov/unknown rw - overlay overlay rw\n"
    "39 22 0:48 / /stack rw - ecryptfs /secret rw\n"
    "an unreadable line\n";

TEST(MountTableTest, TheMountAPathReachesAndWhetherItIsLocal) {
  const MountTable table = MountTable::Parse(kMountinfo);
  struct Case {
    const char* path;
    int mount;
    bool local;
  };
  for (const Case& c : {
           Case{"/srv/bbs/NODE1/PCBOARD.DAT", 22, true},
           Case{"/srv/share/NODE1/PCBOARD.DAT", 30, false},
           Case{"/srv/share", 30, false},
           Case{"/srv/shared/NODE1", 22, true},  // whole components only
           Case{"/srv/share/local/NODE1", 31, true},
           Case{"/mnt/my disk/NODE1", 32, false},
           Case{"/net/host/bbs", 33, false},
           Case{"/tmp/bbs", 35, true},  // the last listed is on top
           Case{"/ov/local/NODE1", 36, true},
           Case{"/ov/shared/NODE1", 37, false},  // a layer on the share
           Case{"/ov/unknown/NODE1", 38, false},  // layers not told
           Case{"/stack/NODE1", 39, false},
       }) {
    const MountTable::Mount* mount = table.Holding(PathComponents(c.path));
    ASSERT_NE(mount, nullptr) << c.path;
    EXPECT_EQ(mount->id, c.mount) << c.path;
    EXPECT_EQ(table.IsLocal(*mount), c.local) << c.path;
  }
  EXPECT_EQ(table.Find(32)->point, "/mnt/my disk");
  EXPECT_EQ(table.Find(31)->parent, 30);
  EXPECT_EQ(table.Find(99), nullptr);
}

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

TEST(MountTableTest, TheServerOfASource) {
  struct Case {
    const char* source;
    const char* server;
  };
  for (const Case& c : {
           Case{"fileserver:/export/bbs", "host fileserver"},
           Case{"FileServer:/export/other", "host fileserver"},
           Case{"bbs@fileserver:nodes", "host fileserver"},
           Case{"127.0.0.1:/srv", "host 127.0.0.1"},
           Case{"[2001:db8::1]:/export", "host 2001:db8::1"},
           Case{"//fileserver/bbs", "host fileserver"},
           Case{"/home/bbs/nodes", "device 0:50"},  // bindfs: its own mount
           Case{"/home/a:b", "device 0:50"},
           Case{"dw_slowfs", "device 0:50"},
           Case{"", "device 0:50"},
       }) {
    EXPECT_EQ(MountTable::ServerOf(c.source, "0:50"), c.server) << c.source;
  }
}

TEST(MountTableTest, WithoutAShareNothingIsRemote) {
  const MountTable table = MountTable::Parse(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n34 22 0:43 / /tmp rw - tmpfs tmpfs rw\n");
  for (const char* path : {"/NODE1", "/tmp/NODE1"}) {
    const MountTable::Mount* mount = table.Holding(PathComponents(path));
    ASSERT_NE(mount, nullptr) << path;
    EXPECT_TRUE(table.IsLocal(*mount)) << path;
  }
  EXPECT_TRUE(MountTable::Parse("nothing to read\n").empty());
}

TEST(MountTableTest, TheOwnTableListsTheRoot) {
  const std::optional<MountTable> own = MountTable::ReadOwn();
  ASSERT_TRUE(own.has_value());
  const MountTable::Mount* root = own->Holding({});
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->point, "/");
}

}  // namespace
}  // namespace datwatch
