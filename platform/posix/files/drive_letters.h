// Drive letters for a list written on DOS.
//
// A POSIX system has no drives: "C:\PCB\NODE1\" names a directory "C:" below
// the current one. DATWATCH_DRIVE_<letter> (A to Z, upper case) makes a
// letter stand for a directory: with DATWATCH_DRIVE_C=/srv/pcb, a name that
// begins with "C:" or "c:" is opened as that directory followed by the rest
// of the name, so "C:\PCB\NODE1\PCBOARD.DAT" is opened as
// "/srv/pcb/\PCB\NODE1\PCBOARD.DAT" (both separators count, and the search
// for a name in another case below the directory works as for any name) and
// "C:PCB\PCBOARD.DAT" as "/srv/pcb/PCB\PCBOARD.DAT". Only the file calls see
// the directory: the screen and the log show the entry as it was written.
//
// A value must be an absolute path (it begins with '/'); any other value is
// refused before the run begins. The directory itself is not looked at
// then: it may be on a share that does not answer, and a missing one shows
// as the misses of its entries.
#ifndef DATWATCH_PLATFORM_POSIX_FILES_DRIVE_LETTERS_H_
#define DATWATCH_PLATFORM_POSIX_FILES_DRIVE_LETTERS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/pc/forwarding_files.h"
#include "platform/platform.h"

namespace datwatch {

// The directory each drive letter stands for; an empty one stands for none.
class DriveMap {
 public:
  static constexpr int kLetters = 26;

  // The variable that maps a letter: "DATWATCH_DRIVE_C" for 'C' or 'c'.
  static std::string VariableOf(char letter);

  // The map that the environment sets, read through getenv (nullptr: not
  // set); nullopt, with *error saying why, when a set value is no absolute
  // path.
  static std::optional<DriveMap> FromEnvironment(
      const std::function<const char*(const char*)>& getenv, std::string* error);

  // Makes letter (A-Z or a-z) stand for directory (absolute, non-empty).
  void Map(char letter, const std::string& directory);

  // The drive letter a name begins with ("C:" or "c:"), upper case; 0 when
  // it begins with none.
  static char LetterOf(const ByteString& name);
  // The directory the letter stands for, empty for none.
  const std::string& DirectoryOf(char letter) const;
  // The name that is opened for name: itself unless it begins with a mapped
  // drive letter.
  ByteString Resolve(const ByteString& name) const;

 private:
  std::array<std::string, kLetters> directories_;
};

// DOS files that open names with mapped drive letters in their directories
// and keep track of the unmapped letters that names which were not there
// (file or path not found) began with.
class DriveLetterFiles : public ForwardingFiles {
 public:
  DriveLetterFiles(DosFiles& files, DriveMap drives);

  DosError Open(const ByteString& name, uint8_t mode, uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;

  // Bit n set: a name that began with the unmapped letter 'A' + n failed.
  uint32_t unmapped_misses() const { return unmapped_misses_; }

 private:
  void NoteFailure(const ByteString& name, DosError error);

  DriveMap drives_;
  uint32_t unmapped_misses_ = 0;
};

// The line that tells, after a run, which variables would have given the
// unmapped letters of `misses` (DriveLetterFiles::unmapped_misses) their
// directories; empty when there are none. Ends with a line feed.
std::string UnmappedDrivesNotice(uint32_t misses);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_FILES_DRIVE_LETTERS_H_
