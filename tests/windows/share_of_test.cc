// Which server a path leads onto (ShareOpens::ShareOf), on a made-up system:
// every form of a server path, drives of each kind, subst drives, and
// links and junctions anywhere on the path, read on the local volume.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <map>
#include <string>

#include "platform/windows/share_opens.h"

namespace datwatch {
namespace {

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// Drive C: is a fixed disk, R: a network drive of \\dwsrv\share, Q: and
// M: ones whose server only their device names tell, P: one whose server
// only its network provider tells, N: one whose server nothing tells, S: a
// subst drive onto R:\BBS, T: one onto C:\PCB, U: one onto a server path;
// X: is no drive. Every path on C: is a plain folder but those
// listed.
class MadeUpSystem : public PathFacts {
 public:
  struct Drive {
    unsigned type;
    std::wstring device;
    std::wstring connection;
  };

  unsigned DriveType(wchar_t drive) override { return Find(drive).type; }
  std::wstring DosDevice(wchar_t drive) override { return Find(drive).device; }
  std::wstring Connection(wchar_t drive) override { return Find(drive).connection; }
  Kind KindOf(const std::wstring& path) override {
    ++asked;
    if (links.count(Upper(path)) != 0) return Kind::kLink;
    const auto kind = kinds.find(Upper(path));
    return kind == kinds.end() ? Kind::kPlain : kind->second;
  }
  Link LinkOf(const std::wstring& path) override {
    const auto link = links.find(Upper(path));
    return link == links.end() ? Link{} : link->second;
  }

  std::map<wchar_t, Drive> drives = {
      {L'C', {DRIVE_FIXED, L"\\Device\\HarddiskVolume1", L""}},
      {L'R', {DRIVE_REMOTE, L"\\Device\\LanmanRedirector\\;R:0000000000001234\\dwsrv\\share",
              L"\\\\dwsrv\\share"}},
      {L'Q', {DRIVE_REMOTE, L"\\Device\\Mup\\;Q:0000000000001234\\dwsrv\\other", L""}},
      {L'N', {DRIVE_REMOTE, L"", L""}},
      {L'M', {DRIVE_REMOTE, L"\\Device\\Mup\\;LanmanRedirector\\;M:0000000000001234\\dwsrv\\bbs",
              L""}},
      {L'P', {DRIVE_REMOTE, L"\\Device\\WebDavRedirector", L"\\\\dav\\share"}},
      {L'S', {DRIVE_FIXED, L"\\??\\R:\\BBS", L""}},
      {L'T', {DRIVE_FIXED, L"\\??\\C:\\PCB", L""}},
      {L'U', {DRIVE_REMOTE, L"\\??\\UNC\\dwsrv\\share\\BBS", L""}},
      {L'X', {DRIVE_NO_ROOT_DIR, L"", L""}},
      {L'W', {DRIVE_UNKNOWN, L"", L""}},
  };
  std::map<std::wstring, Kind> kinds = {
      {L"C:\\PCB\\GONE", Kind::kMissing},
      {L"C:\\PCB\\DENIED", Kind::kUnknown},
  };
  std::map<std::wstring, Link> links = {
      {L"C:\\PCB\\LINK", {true, false, L"\\??\\UNC\\dwsrv\\share\\BBS"}},
      {L"C:\\PCB\\JUNCTION", {true, false, L"\\??\\R:\\BBS"}},
      {L"C:\\PCB\\LOCAL", {true, false, L"\\??\\C:\\DATA"}},
      {L"C:\\PCB\\UP", {true, true, L"..\\OTHER"}},
      {L"C:\\PCB\\UPLINK", {true, true, L".\\LINK\\SUB"}},
      {L"C:\\PCB\\UNREAD", {false, false, L""}},
      {L"C:\\PCB\\CLOUD", {true, false, L"something else"}},
      {L"C:\\LOOP", {true, false, L"\\??\\C:\\LOOP"}},
      {L"C:\\PCB\\NODE9\\PCBOARD.DAT", {true, false, L"\\??\\UNC\\srv2\\s\\PCBOARD.DAT"}},
  };
  int asked = 0;

 private:
  const Drive& Find(wchar_t drive) {
    const auto found = drives.find(static_cast<wchar_t>(std::towupper(drive)));
    static const Drive none{DRIVE_NO_ROOT_DIR, L"", L""};
    return found == drives.end() ? none : found->second;
  }
};

TEST(ShareOfTest, EveryWayOntoAServerIsThatServer) {
  struct Case {
    std::wstring path;
    std::wstring server;  // empty: proven local
  };
  const std::wstring deep(300, L'd');
  const Case cases[] = {
      // Server paths, in every form, by their server.
      {L"\\\\dwsrv\\Share\\node1\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"\\\\DWSRV\\other", L"\\\\DWSRV"},
      {L"\\\\dwsrv\\", L"\\\\DWSRV"},
      {L"\\\\?\\UNC\\dwsrv\\share\\" + deep, L"\\\\DWSRV"},
      {L"\\\\?\\unc\\dwsrv\\share\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"\\\\.\\UNC\\dwsrv\\share\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      // Drives.
      {L"C:\\PCB\\NODE1\\PCBOARD.DAT", L""},
      {L"\\\\?\\C:\\" + deep, L""},
      {L"\\\\.\\C:\\PCB\\NODE1\\PCBOARD.DAT", L""},
      {L"R:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"r:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"\\\\?\\R:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"Q:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"N:\\NODE2\\PCBOARD.DAT", L"N:"},
      {L"M:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"P:\\NODE2\\PCBOARD.DAT", L"\\\\DAV"},
      {L"W:\\NODE2\\PCBOARD.DAT", L"W:"},
      {L"X:\\NODE2\\PCBOARD.DAT", L""},
      // Subst drives, by their targets.
      {L"S:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"T:\\NODE2\\PCBOARD.DAT", L""},
      {L"U:\\NODE2\\PCBOARD.DAT", L"\\\\DWSRV"},
      // Links and junctions on a local disk, by their targets.
      {L"C:\\PCB\\LINK\\NODE1\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"C:\\pcb\\link\\NODE1\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"C:\\PCB\\JUNCTION\\NODE1\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"C:\\PCB\\LOCAL\\NODE1\\PCBOARD.DAT", L""},
      {L"C:\\PCB\\UP\\NODE1\\PCBOARD.DAT", L""},
      {L"C:\\PCB\\UPLINK\\NODE1\\PCBOARD.DAT", L"\\\\DWSRV"},
      {L"C:\\PCB\\NODE9\\PCBOARD.DAT", L"\\\\SRV2"},
      // What cannot be told here goes to the helper, named by where it
      // could not be told.
      {L"C:\\PCB\\UNREAD\\NODE1\\PCBOARD.DAT", L"C:\\PCB\\UNREAD"},
      {L"C:\\PCB\\CLOUD\\NODE1\\PCBOARD.DAT", L"C:\\PCB\\CLOUD"},
      {L"C:\\PCB\\DENIED\\NODE1\\PCBOARD.DAT", L"C:\\PCB\\DENIED"},
      {L"C:\\LOOP\\PCBOARD.DAT", L"?"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
      {L"\\\\?\\GLOBALROOT\\Device\\Mup\\dwsrv\\share", L"\\\\?\\GLOBALROOT"},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\PCB",
       L"\\\\?\\VOLUME{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      // A folder that is not there: nothing further is followed.
      {L"C:\\PCB\\GONE\\LINK\\PCBOARD.DAT", L""},
  };
  for (const Case& c : cases) {
    MadeUpSystem system;
    const std::wstring shown = c.path.substr(0, 48);
    EXPECT_EQ(ShareOpens::ShareOf(c.path, system), c.server)
        << std::string(shown.begin(), shown.end());
  }
}

// The walk asks the local volume about each component of a local path, and
// nothing once the path has left it.
TEST(ShareOfTest, OnlyTheLocalComponentsAreAsked) {
  MadeUpSystem system;
  EXPECT_EQ(ShareOpens::ShareOf(L"C:\\PCB\\NODE1\\PCBOARD.DAT", system), L"");
  EXPECT_EQ(system.asked, 3);
  system.asked = 0;
  EXPECT_EQ(ShareOpens::ShareOf(L"C:\\PCB\\LINK\\NODE1\\PCBOARD.DAT", system), L"\\\\DWSRV");
  EXPECT_EQ(system.asked, 2);
  system.asked = 0;
  EXPECT_EQ(ShareOpens::ShareOf(L"R:\\NODE1\\PCBOARD.DAT", system), L"\\\\DWSRV");
  EXPECT_EQ(system.asked, 0);
}

}  // namespace
}  // namespace datwatch
