#include "platform/windows/windows_files.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "platform/windows/long_path.h"

namespace datwatch {
namespace {

// DOS file attributes of a create.
constexpr uint16_t kReadOnlyAttribute = 0x01;
constexpr uint16_t kVolumeOrDirectory = 0x18;

// Share bits (4-6) of a DOS open mode.
constexpr uint8_t kShareCompatibility = 0x00;
constexpr uint8_t kShareDenyAll = 0x10;
constexpr uint8_t kShareDenyWrite = 0x20;
constexpr uint8_t kShareDenyRead = 0x30;

// What a compatibility-mode open shares: the lock, not the open, keeps other
// runs out, so that they can wait for it.
constexpr DWORD kShareLocked = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool IsConsoleHandle(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// GetFileType of a slot's file; the share helper told it for a file it
// holds.
DWORD FileTypeOf(const WindowsFileSlot& slot) {
  return slot.remote ? slot.remote_file.type : GetFileType(slot.handle);
}

// What a call of the host answers for its Win32 error (0: none).
std::optional<DosFailure> Answer(FileOp operation, uint32_t error) {
  if (error == 0) return std::nullopt;
  return MapWin32Error(operation, error);
}

}  // namespace

WindowsFiles::WindowsFiles(const Options& options)
    : HostFiles(options.max_handles),
      options_(options),
      shares_(options.share_timeout, options.share_helper) {
  for (const auto& [handle, standard] :
       {std::pair{kStdIn, STD_INPUT_HANDLE}, std::pair{kStdOut, STD_OUTPUT_HANDLE}}) {
    const HANDLE file = GetStdHandle(standard);
    slots_.Fill(handle, Slot{file, FileAccess::kReadWrite,
                             GetFileType(file) == FILE_TYPE_DISK, false, false, {}});
  }
}

WindowsFiles::~WindowsFiles() {
  // A file that the share helper holds goes with the helper.
  slots_.ForEachFile([](uint16_t, const Slot& slot) {
    if (!slot.remote) CloseHandle(slot.handle);
  });
}

bool WindowsFiles::WideName(const ByteString& name, NameEncoding encoding,
                            std::wstring& wide) {
  wide.clear();
  if (name.find('\0') != ByteString::npos) return false;
  if (name.empty()) return true;
  if (name.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int length = static_cast<int>(name.size());
  const UINT code_page = encoding == NameEncoding::kUtf8 ? CP_UTF8 : CP_OEMCP;
  const DWORD flags = encoding == NameEncoding::kUtf8 ? MB_ERR_INVALID_CHARS : 0;
  const int needed =
      MultiByteToWideChar(code_page, flags, name.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  wide.resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(code_page, flags, name.data(), length,
                             wide.data(), needed) == needed;
}

NameEncoding WindowsFiles::TextEncodingOfCodePage(unsigned code_page) {
  return code_page == CP_UTF8 ? NameEncoding::kUtf8 : NameEncoding::kCodePage;
}

NameEncoding WindowsFiles::SystemTextEncoding() { return TextEncodingOfCodePage(GetOEMCP()); }

DosError WindowsFiles::Lock(const Slot& slot) {
  DosError result = DosError::kNone;
  const bool busy = RetryWhileBusy(
      *options_.timer, options_.lock_wait, options_.lock_retry, [&] {
        DWORD error = 0;
        if (slot.remote) {
          error = shares_.Lock(slot.remote_file);
          if (error == 0) return false;
        } else {
          OVERLAPPED whole_file{};
          if (LockFileEx(slot.handle,
                         LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         MAXDWORD, MAXDWORD, &whole_file)) {
            return false;
          }
          error = GetLastError();
        }
        const DosFailure failure = MapWin32Error(FileOp::kLock, error);
        // A volume without byte-range locks: no sharing, no lock.
        if (failure.code == DosError::kNone) return false;
        if (error == ERROR_LOCK_VIOLATION) return true;
        result = Fail(failure);
        return false;
      });
  return busy ? Fail(MapWin32Error(FileOp::kLock, ERROR_LOCK_VIOLATION))
              : result;
}

WindowsFiles::Outcome WindowsFiles::ReadOnce(Slot& slot, uint8_t* buffer, uint32_t count,
                                             uint32_t& n) {
  if (slot.remote) return Answer(FileOp::kRead, shares_.Read(slot.remote_file, buffer, count, n));
  DWORD got = 0;
  const bool read = ReadFile(slot.handle, buffer, count, &got, nullptr) != 0;
  n = got;
  return Answer(FileOp::kRead, read ? 0 : GetLastError());
}

WindowsFiles::Outcome WindowsFiles::WriteOnce(Slot& slot, const uint8_t* buffer,
                                              uint32_t count, uint32_t& n) {
  if (slot.remote) {
    return Answer(FileOp::kWrite, shares_.Write(slot.remote_file, buffer, count, n));
  }
  DWORD put = 0;
  const bool written = WriteFile(slot.handle, buffer, count, &put, nullptr) != 0;
  n = put;
  return Answer(FileOp::kWrite, written ? 0 : GetLastError());
}

DosError WindowsFiles::OpenName(const ByteString& name, FileAccess access,
                                uint32_t share, uint32_t disposition,
                                uint32_t attributes, bool lock,
                                FileOp operation, uint16_t& handle) {
  const std::optional<uint16_t> free_handle = slots_.FreeHandle();
  if (!free_handle) return Fail(DosError::kTooManyOpenFiles);

  std::wstring wide;
  if (!WideName(name, encoding_, wide)) {
    // A name cut short could reach another file: it names nothing.
    return Fail(operation == FileOp::kCreateNew ? DosError::kPathNotFound
                                                : DosError::kFileNotFound);
  }
  // A name that cannot be made a full path goes as it is, for the system to
  // refuse with its own code.
  std::wstring path;
  if (!Win32Path(wide, path)) path = wide;
  DWORD desired = GENERIC_READ | GENERIC_WRITE;
  if (access == FileAccess::kRead) desired = GENERIC_READ;
  if (access == FileAccess::kWrite) desired = GENERIC_WRITE;
  const std::wstring server = ShareOpens::ShareOf(path);
  Slot slot{nullptr, access, false, false, !server.empty(), {}};
  uint32_t error = 0;
  // Another program that holds the file without sharing it is waited for,
  // by a compatibility-mode open, as another open's lock is.
  RetryWhileBusy(*options_.timer, options_.lock_wait, options_.lock_retry, [&] {
    if (slot.remote) {
      error = shares_.Open(server, path, desired, share, disposition, attributes,
                           slot.remote_file);
    } else {
      const HANDLE file = CreateFileW(path.c_str(), desired, share, nullptr,
                                      disposition, attributes, nullptr);
      error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      slot.handle = file == INVALID_HANDLE_VALUE ? nullptr : file;
    }
    return error != 0 && lock && error == ERROR_SHARING_VIOLATION;
  });
  if (error != 0) return Fail(MapWin32Error(operation, error));
  slot.regular = FileTypeOf(slot) == FILE_TYPE_DISK;
  if (lock && slot.regular) {
    const DosError lock_error = Lock(slot);
    if (lock_error != DosError::kNone) {
      CloseFile(slot);  // not locked: only closed
      return lock_error;
    }
    slot.locked = true;
  }
  slots_.Fill(*free_handle, slot);
  handle = *free_handle;
  return DosError::kNone;
}

DosError WindowsFiles::Open(const ByteString& name, uint8_t mode,
                            uint16_t& handle) {
  handle = 0;
  const uint8_t access = mode & open_mode::kAccessMask;
  if (access > open_mode::kReadWrite) return Fail(DosError::kInvalidAccess);
  DWORD share = 0;
  bool lock = false;
  switch (mode & open_mode::kSharingMask) {
    case kShareCompatibility: share = kShareLocked; lock = true; break;
    case kShareDenyAll: share = 0; break;
    case kShareDenyWrite: share = FILE_SHARE_READ; break;
    case kShareDenyRead: share = FILE_SHARE_WRITE; break;
    case open_mode::kDenyNone:
      share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      break;
    default: return Fail(DosError::kInvalidAccess);
  }
  const FileAccess kind = access == open_mode::kRead    ? FileAccess::kRead
                          : access == open_mode::kWrite ? FileAccess::kWrite
                                                        : FileAccess::kReadWrite;
  return OpenName(name, kind, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                  lock, FileOp::kOpen, handle);
}

DosError WindowsFiles::CreateNew(const ByteString& name, uint16_t attributes,
                                 uint16_t& handle) {
  handle = 0;
  if ((attributes & kVolumeOrDirectory) != 0) return Fail(DosError::kAccessDenied);
  const DWORD flags = (attributes & kReadOnlyAttribute) != 0
                          ? FILE_ATTRIBUTE_READONLY
                          : FILE_ATTRIBUTE_NORMAL;
  return OpenName(name, FileAccess::kReadWrite, kShareLocked, CREATE_NEW, flags,
                  true, FileOp::kCreateNew, handle);
}

WindowsFiles::Outcome WindowsFiles::SeekOnce(Slot& slot, SeekOrigin origin, int32_t offset,
                                             int64_t& after) {
  // A pipe or a device has no file pointer: DOS answers 0.
  if (!slot.regular) return DosFailure{DosError::kNone, DosError::kNone};
  DWORD method = FILE_BEGIN;
  if (origin == SeekOrigin::kCurrent) method = FILE_CURRENT;
  if (origin == SeekOrigin::kEnd) method = FILE_END;
  uint32_t error = 0;
  if (slot.remote) {
    error = shares_.Seek(slot.remote_file, offset, method, after);
  } else {
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER moved{};
    if (!SetFilePointerEx(slot.handle, distance, &moved, method)) error = GetLastError();
    after = moved.QuadPart;
  }
  return Answer(FileOp::kSeek, error);
}

WindowsFiles::Outcome WindowsFiles::CloseFile(const Slot& slot) {
  if (slot.remote) return Answer(FileOp::kClose, shares_.Close(slot.remote_file, slot.locked));
  // The lock goes with the close, but only "eventually": released first, so
  // that a run waiting for it gets it at once.
  if (slot.locked) {
    OVERLAPPED whole_file{};
    UnlockFileEx(slot.handle, 0, MAXDWORD, MAXDWORD, &whole_file);
  }
  return Answer(FileOp::kClose, CloseHandle(slot.handle) ? 0 : GetLastError());
}

uint16_t WindowsFiles::DeviceWord(uint16_t handle, Slot& slot) {
  // A console handle is the console; NUL and the serial ports are character
  // devices too, but not the console (GetFileType cannot tell them apart).
  if ((handle == kStdIn || handle == kStdOut) && IsConsoleHandle(slot.handle)) {
    return device_info::kCharacterDevice |
           (handle == kStdIn ? device_info::kConsoleInput
                             : device_info::kConsoleOutput);
  }
  if (FileTypeOf(slot) == FILE_TYPE_CHAR) return device_info::kCharacterDevice;
  return 0;  // a file, a pipe: a disk file to DOS
}

}  // namespace datwatch
