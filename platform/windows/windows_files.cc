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

}  // namespace

WindowsFiles::WindowsFiles() : WindowsFiles(Options()) {}

WindowsFiles::WindowsFiles(const Options& options)
    : options_(options),
      slots_(options.max_handles),
      shares_(options.share_timeout, options.share_helper) {
  for (const auto& [handle, standard] :
       {std::pair{kStdIn, STD_INPUT_HANDLE}, std::pair{kStdOut, STD_OUTPUT_HANDLE}}) {
    slots_.Fill(handle, Slot{GetStdHandle(standard), Access::kReadWrite, false, false, false, {}});
  }
  for (const uint16_t handle : {kStdIn, kStdOut}) {
    Slot& slot = *slots_.Find(handle);
    slot.disk = GetFileType(slot.handle) == FILE_TYPE_DISK;
  }
}

WindowsFiles::~WindowsFiles() {
  // A file that the share helper holds goes with the helper.
  slots_.ForEachFile([](uint16_t, const Slot& slot) {
    if (!slot.remote) CloseHandle(slot.handle);
  });
}

size_t WindowsFiles::OpenFileCount() const { return slots_.OpenFileCount(); }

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

DosError WindowsFiles::Fail(DosFailure failure) {
  last_error_ = failure.extended;
  return failure.code;
}

DosError WindowsFiles::FailLastError(FileOp operation) {
  return Fail(MapWin32Error(operation, GetLastError()));
}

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

bool WindowsFiles::ReadOnce(const Slot& slot, uint8_t* buffer, uint32_t count, uint32_t& n,
                            uint32_t& error) {
  n = 0;
  error = 0;
  if (slot.remote) {
    error = shares_.Read(slot.remote_file, buffer, count, n);
    return error == 0;
  }
  DWORD got = 0;
  const bool read = ReadFile(slot.handle, buffer, count, &got, nullptr) != 0;
  if (!read) error = GetLastError();
  n = got;
  return read;
}

bool WindowsFiles::WriteOnce(const Slot& slot, const uint8_t* buffer, uint32_t count,
                             uint32_t& n, uint32_t& error) {
  n = 0;
  error = 0;
  if (slot.remote) {
    error = shares_.Write(slot.remote_file, buffer, count, n);
    return error == 0;
  }
  DWORD put = 0;
  const bool written = WriteFile(slot.handle, buffer, count, &put, nullptr) != 0;
  if (!written) error = GetLastError();
  n = put;
  return written;
}

DosError WindowsFiles::OpenName(const ByteString& name, Access access,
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
  if (access == Access::kRead) desired = GENERIC_READ;
  if (access == Access::kWrite) desired = GENERIC_WRITE;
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
  slot.disk = (slot.remote ? slot.remote_file.type : GetFileType(slot.handle)) == FILE_TYPE_DISK;
  if (lock && slot.disk) {
    const DosError lock_error = Lock(slot);
    if (lock_error != DosError::kNone) {
      if (slot.remote) {
        shares_.Close(slot.remote_file, false);
      } else {
        CloseHandle(slot.handle);
      }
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
  const Access kind = access == open_mode::kRead    ? Access::kRead
                      : access == open_mode::kWrite ? Access::kWrite
                                                    : Access::kReadWrite;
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
  return OpenName(name, Access::kReadWrite, kShareLocked, CREATE_NEW, flags,
                  true, FileOp::kCreateNew, handle);
}

DosError WindowsFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                            uint16_t& read) {
  read = 0;
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == Access::kWrite) return Fail(DosError::kAccessDenied);
  uint32_t total = 0;
  while (total < count) {
    uint32_t n = 0;
    uint32_t error = 0;
    if (!ReadOnce(*slot, buffer + total, count - total, n, error)) {
      const DosFailure failure = MapWin32Error(FileOp::kRead, error);
      // The end of a pipe, or a failure after some bytes: what was read
      // counts.
      if (failure.code == DosError::kNone || total > 0) break;
      return Fail(failure);
    }
    if (n == 0) break;
    total += n;
    // A device or a pipe gives what it has; only a file is read to the
    // count.
    if (!slot->disk) break;
  }
  read = static_cast<uint16_t>(total);
  return DosError::kNone;
}

DosError WindowsFiles::Write(uint16_t handle, const uint8_t* buffer,
                             uint16_t count, uint16_t& written) {
  written = 0;
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == Access::kRead) return Fail(DosError::kAccessDenied);
  uint32_t total = 0;
  while (total < count) {
    uint32_t n = 0;
    uint32_t error = 0;
    if (!WriteOnce(*slot, buffer + total, count - total, n, error)) {
      const DosFailure failure = MapWin32Error(FileOp::kWrite, error);
      // A full disk, or a failure after part of the data went out: the
      // bytes that went out are the answer.
      if (failure.code == DosError::kNone || total > 0) break;
      return Fail(failure);
    }
    if (n == 0) break;  // no progress: nothing more fits
    total += n;
  }
  written = static_cast<uint16_t>(total);
  return DosError::kNone;
}

DosError WindowsFiles::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                            uint32_t& position) {
  position = 0;
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  DWORD method = FILE_BEGIN;
  switch (origin) {
    case SeekOrigin::kStart: method = FILE_BEGIN; break;
    case SeekOrigin::kCurrent: method = FILE_CURRENT; break;
    case SeekOrigin::kEnd: method = FILE_END; break;
    default: return Fail(DosError::kInvalidFunction);
  }
  // A pipe or a device has no file pointer: DOS answers 0.
  if (!slot->disk) return DosError::kNone;
  LARGE_INTEGER after{};
  uint32_t error = 0;
  if (slot->remote) {
    int64_t moved = 0;
    error = shares_.Seek(slot->remote_file, offset, method, moved);
    after.QuadPart = moved;
  } else {
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    if (!SetFilePointerEx(slot->handle, distance, &after, method)) error = GetLastError();
  }
  if (error != 0) {
    const DosFailure failure = MapWin32Error(FileOp::kSeek, error);
    if (failure.code == DosError::kNone) return DosError::kNone;  // device
    return Fail(failure);
  }
  // A file here may outgrow what 32 bits count: the pointer goes there all
  // the same, and the position given is the largest that 32 bits hold.
  position = static_cast<uint32_t>(std::min<LONGLONG>(
      after.QuadPart, std::numeric_limits<uint32_t>::max()));
  return DosError::kNone;
}

DosError WindowsFiles::Close(uint16_t handle) {
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  const Slot closing = *slot;
  slots_.Free(handle);
  // Standard input and output stay open for the process.
  if (handle < kFirstFileHandle) return DosError::kNone;
  if (closing.remote) {
    const uint32_t error = shares_.Close(closing.remote_file, closing.locked);
    if (error != 0) return Fail(MapWin32Error(FileOp::kClose, error));
    return DosError::kNone;
  }
  // The lock goes with the close, but only "eventually": released first, so
  // that a run waiting for it gets it at once.
  if (closing.locked) {
    OVERLAPPED whole_file{};
    UnlockFileEx(closing.handle, 0, MAXDWORD, MAXDWORD, &whole_file);
  }
  if (!CloseHandle(closing.handle)) return FailLastError(FileOp::kClose);
  return DosError::kNone;
}

DosError WindowsFiles::ExtendedError() { return last_error_; }

uint16_t WindowsFiles::DeviceInformation(uint16_t handle) {
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) {
    Fail(DosError::kInvalidHandle);
    return 0;
  }
  // A console handle is the console; NUL and the serial ports are character
  // devices too, but not the console (GetFileType cannot tell them apart).
  if ((handle == kStdIn || handle == kStdOut) && IsConsoleHandle(slot->handle)) {
    return device_info::kCharacterDevice |
           (handle == kStdIn ? device_info::kConsoleInput
                             : device_info::kConsoleOutput);
  }
  const DWORD type = slot->remote ? slot->remote_file.type : GetFileType(slot->handle);
  if (type == FILE_TYPE_CHAR) return device_info::kCharacterDevice;
  return 0;  // a file, a pipe: a disk file to DOS
}

}  // namespace datwatch
