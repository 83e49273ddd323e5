// The PC and DOS services that DatWatch runs on.
//
// The check application (app/) and the text screen library (screen/) reach
// the machine only through the interfaces below. Each method stands for one
// PC BIOS, BIOS data area, video adapter or DOS service and keeps that
// service's contract: the same inputs, the same results, the same error
// codes. A back end (POSIX terminal, Windows console, in-memory test
// machine) realises them; nothing above this seam knows which one runs.
//
// Conventions:
//  - Rows and columns passed to BIOS services are 0-based, as in DH/DL.
//  - Offsets into the video window are 16-bit and wrap modulo 65536; the
//    window is 64 KiB, so every offset lands inside it.
//  - DOS calls return kNone on success or the error code that DOS returns
//    in AX with the carry flag set. ExtendedError() gives the extended
//    error code (INT 21h AX=5900h) of the last failed call.
//  - No call ever asks the user anything: a drive failure fails the call at
//    once with its own code (the critical-error notice is always answered
//    "fail").
#ifndef DATWATCH_PLATFORM_PLATFORM_H_
#define DATWATCH_PLATFORM_PLATFORM_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace datwatch {

// A byte string in the PC code page: names, entries, log lines.
using ByteString = std::string;

// The longest text the program holds (a string's length is a 16-bit signed
// count): no name it opens is longer.
inline constexpr int32_t kLongestText = 32767;

// DOS error codes, as returned in AX and as extended error codes.
enum class DosError : uint16_t {
  kNone = 0x00,
  kInvalidFunction = 0x01,
  kFileNotFound = 0x02,
  kPathNotFound = 0x03,
  kTooManyOpenFiles = 0x04,  // no free handle
  kAccessDenied = 0x05,
  kInvalidHandle = 0x06,
  kInsufficientMemory = 0x08,
  kInvalidAccess = 0x0C,
  kInvalidData = 0x0D,
  kWriteProtect = 0x13,
  kUnknownUnit = 0x14,
  kNotReady = 0x15,
  kCrcError = 0x17,
  kSeekError = 0x19,
  kUnknownMedia = 0x1A,
  kSectorNotFound = 0x1B,
  kWriteFault = 0x1D,
  kReadFault = 0x1E,
  kGeneralFailure = 0x1F,
  kSharingViolation = 0x20,
  kLockViolation = 0x21,
  kHandleDiskFull = 0x27,
  kFileExists = 0x50,
  kCannotMake = 0x52,  // directory full: no free entry for a new file
};

// Open modes of INT 21h AH=3Dh (access in bits 0-2, sharing in bits 4-6).
namespace open_mode {
inline constexpr uint8_t kRead = 0x00;
inline constexpr uint8_t kWrite = 0x01;
inline constexpr uint8_t kReadWrite = 0x02;
inline constexpr uint8_t kDenyNone = 0x40;
// The access bits and the sharing bits of a mode.
inline constexpr uint8_t kAccessMask = 0x07;
inline constexpr uint8_t kSharingMask = 0x70;
}  // namespace open_mode

// How the bytes of a file name are read (DosFiles::SetNameEncoding).
enum class NameEncoding : uint8_t {
  kCodePage,  // bytes of the PC code page, as DOS reads them: the default
  kUtf8,      // UTF-8 text
};

// Origins of INT 21h AH=42h.
enum class SeekOrigin : uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };

// Device information word bits of INT 21h AX=4400h.
namespace device_info {
inline constexpr uint16_t kConsoleInput = 0x0001;
inline constexpr uint16_t kConsoleOutput = 0x0002;
inline constexpr uint16_t kCharacterDevice = 0x0080;
}  // namespace device_info

// Standard handles.
inline constexpr uint16_t kStdIn = 0;
inline constexpr uint16_t kStdOut = 1;

// The text screen of the PC: 25 rows of 80 cells.
inline constexpr int16_t kScreenRows = 25;
inline constexpr int16_t kScreenColumns = 80;

// The places of the program's frame that a back end needs, 0-based (row 0
// is the screen's row 1). The frame is drawn above the seam, which exports
// them; the program's entry point hands them to its back end.
struct FrameFacts {
  // Where the summary line is left: its row and the columns that may hold
  // it (inside the borders of its box).
  int summary_row = 0;
  int summary_first_column = 0;
  int summary_last_column = 0;
  // The first row below the boxes, where the cursor is left at the end.
  int row_below_boxes = 0;
};

// Video buffer segments of the monochrome and the colour adapters.
inline constexpr uint16_t kMonoSegment = 0xB000;
inline constexpr uint16_t kColourSegment = 0xB800;
// The place of the CRT status register after the CRT controller base port
// (BIOS data area 0040:0063h).
inline constexpr uint16_t kCrtStatusOffset = 6;
// Status register bit 0: set during a retrace (the display is not drawn).
inline constexpr uint8_t kStatusRetrace = 0x01;
// Equipment list bits 4-5, the initial video mode; 11b is monochrome.
inline constexpr uint16_t kEquipmentVideoMode = 0x0030;
// The sub-function (BL) of INT 10h AH=12h that an EGA-class adapter answers.
inline constexpr uint8_t kEgaInformationQuery = 0x10;

// The video adapter, its BIOS (INT 10h) and the BIOS data area words that
// describe it.
class PcVideo {
 public:
  virtual ~PcVideo() = default;

  // BIOS data area 0040:0010h, the equipment list. Bits 4-5 give the initial
  // video mode; 11b means a monochrome adapter.
  virtual uint16_t EquipmentList() = 0;
  // BIOS data area 0040:004Ah: character columns of the current mode.
  virtual uint16_t ScreenWidth() = 0;
  // BIOS data area 0040:0063h: CRT controller base port (status = +6).
  virtual uint16_t CrtBasePort() = 0;
  // INT 10h AH=12h with the given BL; returns BL as the BIOS leaves it.
  // An EGA-class adapter answers sub-function 10h with another value.
  virtual uint8_t EgaInformation(uint8_t bl) = 0;

  // Reads an I/O port (used for the CRT status register, bit 0 = retrace).
  virtual uint8_t ReadPort(uint16_t port) = 0;
  // CLI / STI.
  virtual void DisableInterrupts() = 0;
  virtual void EnableInterrupts() = 0;

  // Stores one cell (character in the low byte, attribute in the high byte)
  // at offset in the window of segment (B000h or B800h).
  virtual void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) = 0;
  // Block store of count equal cells from offset on (REP STOSW); the offset
  // advances by 2 per cell and wraps within the window.
  virtual void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                          uint16_t count) = 0;

  // INT 10h AH=03h: cursor position (0-based) of a page and the cursor shape
  // (CH start line, CL end line; bit 5 of CH set = hidden).
  virtual void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                          uint16_t& shape) = 0;
  // INT 10h AH=02h.
  virtual void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) = 0;
  // INT 10h AH=01h.
  virtual void SetCursorShape(uint16_t shape) = 0;
  // INT 10h AH=06h: scrolls the window (0-based corners) up by lines,
  // filling with blanks in attribute; lines 0 blanks the whole window.
  virtual void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                        uint8_t left, uint8_t bottom, uint8_t right) = 0;

  // The code (00h-FFh) whose glyph shows a Unicode character on this
  // screen, or -1 when none does; of two codes, the lower one, never 00h.
  // No BIOS service: it stands for the adapter's character generator, which
  // on a PC holds the glyphs of code page 437 and on a host console those of
  // the code page its screen uses.
  virtual int16_t CodeOfCharacter(char32_t character) = 0;
};

// Shape value that hides the cursor (INT 10h AH=01h, CH bit 5).
inline constexpr uint16_t kCursorHidden = 0x2000;

// The BIOS keyboard (INT 16h).
class PcKeyboard {
 public:
  virtual ~PcKeyboard() = default;
  // AH=01h: true when a key is in the type-ahead buffer. May wait before
  // answering, for a key or until something else needs the program, so
  // that a poll loop neither burns the processor nor wakes while idle.
  virtual bool KeyAvailable() = 0;
  // AH=00h: takes the next key (scan code high, character low), waiting for
  // one when none is there.
  virtual uint16_t TakeKey() = 0;
};

// DOS (INT 21h) file services on handles. Handle 0 is standard input and
// handle 1 standard output; files opened by name get handles from 5 on.
class DosFiles {
 public:
  virtual ~DosFiles() = default;

  // AH=3Dh: opens an existing file. mode is an open_mode combination.
  virtual DosError Open(const ByteString& name, uint8_t mode,
                        uint16_t& handle) = 0;
  // AH=5Bh: creates a new file; fails with kFileExists when the name is
  // already taken (never truncates).
  virtual DosError CreateNew(const ByteString& name, uint16_t attributes,
                             uint16_t& handle) = 0;
  // AH=3Fh: reads up to count bytes; read = 0 at the end of the file.
  virtual DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                        uint16_t& read) = 0;
  // AH=40h: writes count bytes. A full disk is not an error: written then
  // tells how many bytes fitted.
  virtual DosError Write(uint16_t handle, const uint8_t* buffer,
                         uint16_t count, uint16_t& written) = 0;
  // AH=42h: moves the file pointer; position receives the new offset. A
  // host whose files can be larger than 32 bits count moves the pointer
  // beyond them all the same and gives FFFFFFFFh as the position there.
  virtual DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                        uint32_t& position) = 0;
  // AH=3Eh.
  virtual DosError Close(uint16_t handle) = 0;
  // AX=5900h: extended error code of the last failed call.
  virtual DosError ExtendedError() = 0;
  // AX=4400h: device information word of a handle (device_info bits).
  virtual uint16_t DeviceInformation(uint16_t handle) = 0;

  // No DOS service: how the names of later Open, Create and CreateNew calls
  // are read, until set again; kCodePage from the start. A list written as
  // UTF-8 text says so by the mark it begins with, and its names are then
  // given as it holds them. A host whose file names are text opens the text
  // that the bytes stand for; a host whose names are bytes (POSIX) opens
  // the bytes as given either way.
  virtual void SetNameEncoding(NameEncoding encoding) = 0;
  // No DOS service: how the system writes its own text, and so how a list
  // that does not say how it is written (it has no UTF-8 mark) is read:
  // kCodePage, but kUtf8 on a system whose code page is UTF-8 itself (a
  // Windows console whose OEM code page is 65001).
  virtual NameEncoding SystemTextEncoding() { return NameEncoding::kCodePage; }
};

// The machine's wait (INT 15h AH=86h).
class PcTimer {
 public:
  using Duration = std::chrono::microseconds;
  virtual ~PcTimer() = default;
  // Returns after duration has passed; at once for 0 or less.
  virtual void Wait(Duration duration) = 0;
};

// Why a run ends with the fatal report, as the program knows it: which file,
// what was being done, and what DOS answered or which limit was passed. The
// report itself names only the failure; a back end that can tell the user
// more in its host's words does so from this (Dos::TellFatalCause).
struct FatalCause {
  enum class Kind : uint8_t {
    kCall,            // a DOS call on `file` failed: `call`, error, extended
    kDiskFull,        // `file` took fewer bytes than were written to it
    kEmpty,           // `file` holds no data (its first byte ends it)
    kTooManyLines,    // `file` has more than `limit` lines
    kLineTooLong,     // line `line` of `file` is longer than `limit` bytes
    kEntryTooLong,    // line `line` of `file` is longer than the `limit`
                      // bytes that its line in the error log leaves it
    kOutOfMemory,     // memory ran out while `file` was being worked on
  };
  // The DOS call of kCall.
  enum class Call : uint8_t { kNone, kOpen, kCreate, kRead, kWrite, kSeek, kClose };

  Kind kind = Kind::kCall;
  Call call = Call::kNone;
  // The file's name as the program opens it (static text); empty for
  // standard input.
  std::string_view file;
  DosError error = DosError::kNone;     // kCall: the call's answer
  DosError extended = DosError::kNone;  // kCall: ExtendedError() after it
  int32_t limit = 0;
  int16_t line = 0;  // 1-based line of the list

  // What a failed call says about itself: the extended error when one is
  // given, it is the more precise (a sharing conflict behind "access
  // denied").
  DosError FailedError() const { return extended != DosError::kNone ? extended : error; }

  bool operator==(const FatalCause&) const = default;
};

// The rest of DOS: console and the end of the process.
class Dos : public DosFiles {
 public:
  // AH=06h with DL < FFh: one character to standard output. Output follows
  // a redirection; on the console it is written at the cursor of the active
  // page like BIOS teletype output (CR, LF, BS, BEL handled; wraps at the
  // end of a row; scrolls at the bottom; keeps the attributes of the cells).
  virtual void ConsoleOutput(uint8_t character) = 0;
  // AX=0C07h: empties the type-ahead buffer, then waits for one key from
  // standard input without echo and returns its character.
  virtual uint8_t FlushAndWaitKey() = 0;

  // No DOS service: why the run is about to end with the fatal report,
  // told once, before the report is written. The report stays as it is; a
  // back end that can say more tells the user, in its host's words, once
  // the run has put the screen back (at EndProcess) and only where a person
  // reads its messages. A back end without such a place keeps nothing.
  virtual void TellFatalCause(const FatalCause& cause) = 0;

  // AH=4Ch: ends the process with an exit code. Every open file is closed
  // and the console is left as the user had it. A back end that cannot end
  // the process here (a test machine) records the code and returns; the
  // caller then returns without doing anything more.
  virtual void EndProcess(uint8_t exit_code) = 0;
};

// Everything DatWatch needs of its machine.
class Platform : public PcVideo, public PcKeyboard, public Dos,
                 public PcTimer {};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PLATFORM_H_
