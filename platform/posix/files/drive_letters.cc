#include "platform/posix/files/drive_letters.h"

#include <utility>

#include "platform/pc/quoting.h"

namespace datwatch {

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string DriveMap::VariableOf(char letter) {
  return std::string("DATWATCH_DRIVE_") + Upper(letter);
}

std::optional<DriveMap> DriveMap::FromEnvironment(
    const std::function<const char*(const char*)>& getenv, std::string* error) {
  DriveMap map;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string variable = VariableOf(letter);
    const char* value = getenv(variable.c_str());
    if (value == nullptr) continue;
    const std::string directory = value;
    if (directory.empty() || directory.front() != '/') {
      if (error != nullptr) {
        *error = variable + " must be the absolute path of a directory, not " +
                 Quoted(directory, '"');
      }
      return std::nullopt;
    }
    map.Map(letter, directory);
  }
  return map;
}

void DriveMap::Map(char letter, const std::string& directory) {
  directories_[Upper(letter) - 'A'] = directory;
}

char DriveMap::LetterOf(const ByteString& name) {
  if (name.size() < 2 || name[1] != ':' || !IsLetter(name[0])) return 0;
  return Upper(name[0]);
}

const std::string& DriveMap::DirectoryOf(char letter) const {
  static const std::string kNone;
  if (!IsLetter(letter)) return kNone;
  return directories_[Upper(letter) - 'A'];
}

ByteString DriveMap::Resolve(const ByteString& name) const {
  const char letter = LetterOf(name);
  if (letter == 0) return name;
  const std::string& directory = DirectoryOf(letter);
  if (directory.empty()) return name;
  // The directory, then the rest of the name below it: "C:\PCB" and
  // "C:PCB" both name PCB there (a doubled separator is one).
  ByteString resolved;
  resolved.reserve(directory.size() + 1 + name.size() - 2);
  resolved += directory;
  resolved += '/';
  resolved.append(name, 2, ByteString::npos);
  return resolved;
}

DriveLetterFiles::DriveLetterFiles(DosFiles& files, DriveMap drives)
    : ForwardingFiles(files), drives_(std::move(drives)) {}

DosError DriveLetterFiles::Open(const ByteString& name, uint8_t mode, uint16_t& handle) {
  const DosError error = ForwardingFiles::Open(drives_.Resolve(name), mode, handle);
  NoteFailure(name, error);
  return error;
}

DosError DriveLetterFiles::CreateNew(const ByteString& name, uint16_t attributes,
                                     uint16_t& handle) {
  const DosError error = ForwardingFiles::CreateNew(drives_.Resolve(name), attributes, handle);
  NoteFailure(name, error);
  return error;
}

void DriveLetterFiles::NoteFailure(const ByteString& name, DosError error) {
  // Only a name that is not there: a letter that stands for nothing here
  // makes every such name a path that does not exist.
  if (error != DosError::kFileNotFound && error != DosError::kPathNotFound) return;
  const char letter = DriveMap::LetterOf(name);
  if (letter == 0 || !drives_.DirectoryOf(letter).empty()) return;
  unmapped_misses_ |= uint32_t{1} << (letter - 'A');
}

std::string UnmappedDrivesNotice(uint32_t misses) {
  std::string letters;
  std::string variables;
  int count = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if ((misses & (uint32_t{1} << (letter - 'A'))) == 0) continue;
    const std::string separator = count == 0 ? "" : ", ";
    letters += separator + letter + ':';
    variables += separator + DriveMap::VariableOf(letter);
    ++count;
  }
  if (count == 0) return {};
  // Short enough to stand on the row below the frame.
  if (count == 1) {
    return "datwatch: drive " + letters + " stands for no directory here; set " + variables +
           " to one\n";
  }
  return "datwatch: drives " + letters + " stand for no directory here; set " + variables + "\n";
}

}  // namespace datwatch
