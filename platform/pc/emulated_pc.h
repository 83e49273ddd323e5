// The PC that every back end emulates, written once: the video adapter and
// its BIOS over one VideoMemory, the DOS file calls forwarded to the back
// end's files, the timer forwarded to its clock, and the console output on
// the screen or held for a redirected standard output, and the keyboard, the
// key wait and the reads of standard input on the host's keyboard and
// screen. A back end derives from it, gives it its keyboard (HostKeyboard)
// and, while a screen shows the video window, its presenter (HostPresenter),
// and adds its files and the end of the process; of the rest it overrides
// nothing of the Platform, only the hook before an open (Opening) when an
// open needs more than the screen brought up to date first.
//
// Video. The adapter is chosen at construction. The equipment list reports
// bits 4-5 = 11b for kMonochrome and 10b (80 x 25 colour) otherwise; the EGA
// information service changes BL only for kColourEga; the CRT controller
// base port is 3B4h for kMonochrome and 3D4h otherwise. Cell stores reach
// the window only when they address the adapter's own segment (B000h mono,
// B800h colour); a store to any other segment is dropped. The screen width
// is what the BIOS data area reports (80 unless told otherwise); the window
// itself is always 80 x 25 (VideoMemory).
//
// The CRT status register (base + 6) answers bit 0 as 0, 1, 0, 1, ... so
// that a retrace-synchronised write sees the display drawn and then a
// retrace and goes on. Other ports read FFh. CLI and STI do nothing: no
// interrupt of the emulated PC can come between two video calls.
//
// The screen shows every change before anything that can take time or wait:
// it is brought up to date (Present: the console output held for standard
// output written, then the presenter's Present) before every key poll and
// key wait, every read of standard input and, by default, every open of a
// file. Without a presenter standard output counts as a plain character
// device: its device information loses kConsoleOutput, so that a report
// reaches standard output as text rather than a screen nobody sees.
//
// Keyboard. Without a keyboard, or once the host's input has closed, a key
// is always "there" and reads as 0, so that no wait can last for ever. A
// poll waits on the keyboard until something comes; the keyboard may answer
// false early (a signal, a change of the window), and the next poll brings
// the screen up to date first. An idle wait thus costs nothing.
#ifndef DATWATCH_PLATFORM_PC_EMULATED_PC_H_
#define DATWATCH_PLATFORM_PC_EMULATED_PC_H_

#include <array>
#include <cstdint>
#include <optional>

#include "platform/pc/forwarding_files.h"
#include "platform/pc/video_memory.h"
#include "platform/platform.h"

namespace datwatch {

// The host's keyboard, as the BIOS keyboard and the key wait use it.
class HostKeyboard {
 public:
  virtual ~HostKeyboard() = default;
  // Whether a key is there. With wait, blocks until the host has something
  // first; it may answer false early (a signal, a change of the window, the
  // end of the input). Without, looks only at what has come.
  virtual bool KeyAvailable(bool wait) = 0;
  // Takes the next key (scan code high, character low).
  virtual uint16_t TakeKey() = 0;
  // Drops everything typed ahead.
  virtual void FlushTypeAhead() = 0;
  // Whether the host's input has ended; no key will come.
  virtual bool input_closed() const = 0;
};

// The glyphs of the host's screen, when they are not those of code page
// 437 for every code.
class HostGlyphs {
 public:
  virtual ~HostGlyphs() = default;
  // The code whose glyph shows character, or -1 when none does; of two
  // codes, the lower one, never 00h.
  virtual int16_t CodeShowing(char32_t character) const = 0;
};

// What shows the video window on the host's screen.
class HostPresenter {
 public:
  virtual ~HostPresenter() = default;
  // Brings the screen up to date with the video window.
  virtual void Present() = 0;
};

class EmulatedPc : public FilesForwarder<Platform> {
 public:
  enum class Adapter { kMonochrome, kColourEga, kColourCga };

  // Equipment list: two floppy drives and an initial video mode of 80 x 25
  // colour (bits 4-5 = 10b) or monochrome (11b).
  static constexpr uint16_t kColourEquipment = 0x0061;
  static constexpr uint16_t kMonoEquipment = 0x0071;
  // What the EGA information service leaves in BL on an EGA-class adapter
  // (the memory size: 256 KiB).
  static constexpr uint8_t kEgaMemoryAnswer = 0x03;
  // CRT controller base ports of the monochrome and the colour adapters.
  static constexpr uint16_t kMonoCrtBase = 0x3B4;
  static constexpr uint16_t kColourCrtBase = 0x3D4;

  EmulatedPc(const EmulatedPc&) = delete;
  EmulatedPc& operator=(const EmulatedPc&) = delete;

  VideoMemory& video() { return video_; }
  const VideoMemory& video() const { return video_; }
  Adapter adapter() const { return adapter_; }
  // The adapter's video segment and CRT status port.
  uint16_t segment() const;
  uint16_t status_port() const;

  // PcVideo.
  uint16_t EquipmentList() override;
  uint16_t ScreenWidth() override;
  uint16_t CrtBasePort() override;
  uint8_t EgaInformation(uint8_t bl) override;
  uint8_t ReadPort(uint16_t port) override;
  void DisableInterrupts() override;
  void EnableInterrupts() override;
  void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) override;
  void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                  uint16_t count) override;
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override;
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override;
  void SetCursorShape(uint16_t shape) override;
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) override;
  // Through the host's glyphs when the back end gave some, otherwise code
  // page 437.
  int16_t CodeOfCharacter(char32_t character) override;

  // Dos AH=06h, as a back end with a screen does it: when standard output is
  // the console (its device information has kConsoleOutput; asked once) the
  // character goes through the teletype onto page 0; otherwise it is held
  // and written to standard output at FlushConsoleOutput() or when the store
  // is full, so that a report costs one write per flush point.
  void ConsoleOutput(uint8_t character) override;

  // PcTimer.
  void Wait(Duration duration) override { timer_.Wait(duration); }

  // PcKeyboard, on the host keyboard.
  bool KeyAvailable() override;
  uint16_t TakeKey() override;

  // DosFiles, with the screen brought up to date before the opens (Opening)
  // and the reads of standard input; standard output counts as the console
  // only while a presenter shows the screen.
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;
  uint16_t DeviceInformation(uint16_t handle) override;

  // Dos: the screen brought up to date, the type-ahead dropped, one key.
  uint8_t FlushAndWaitKey() override;

  // Whether a read of standard input found no byte left.
  bool stdin_ended() const { return stdin_ended_; }

 protected:
  // One open of a file, to be run by Opening().
  // Not std::function, which may allocate: the out-of-memory path must not.
  class OpenCall {
   public:
    template <typename Call>
    explicit OpenCall(Call& call)
        : open_(&call),
          call_([](void* object) { return (*static_cast<Call*>(object))(); }) {}
    DosError operator()() const { return call_(open_); }

   private:
    void* open_;
    DosError (*call_)(void*);
  };

  // files and timer must outlive the machine; they may be members of the
  // derived back end, which are made only after this base (they are not
  // used before the first call).
  EmulatedPc(DosFiles& files, PcTimer& timer,
             Adapter adapter = Adapter::kColourEga,
             uint16_t screen_width = kScreenColumns);

  // Writes the console output held for standard output; a back end calls it
  // at each of its flush points.
  void FlushConsoleOutput();

  // The host's keyboard and presenter; either may be null (no keyboard, no
  // screen). They must outlive their use, as files and timer.
  void set_keyboard(HostKeyboard* keyboard) { keyboard_ = keyboard; }
  void set_presenter(HostPresenter* presenter) { presenter_ = presenter; }
  // The glyphs of the host's screen; null (the default): code page 437.
  void set_glyphs(const HostGlyphs* glyphs) { glyphs_ = glyphs; }

  // Brings standard output up to date with the console output held for it,
  // then the screen with the video window.
  void Present();

  // Runs every open of a file (Open, CreateNew). By default the
  // screen is brought up to date first, so that it shows which path is
  // being opened.
  virtual DosError Opening(const OpenCall& open_file);

 private:
  // The CRT controller base port of the adapter.
  uint16_t crt_base() const;

  PcTimer& timer_;
  HostKeyboard* keyboard_ = nullptr;
  HostPresenter* presenter_ = nullptr;
  const HostGlyphs* glyphs_ = nullptr;
  bool stdin_ended_ = false;
  Adapter adapter_;
  uint16_t screen_width_;
  VideoMemory video_;
  // Bit 0 of the status register at the next read.
  bool status_retrace_ = false;
  std::optional<bool> stdout_is_console_;
  // Console output held for standard output (never allocated: it may carry
  // the report of exhausted memory).
  std::array<uint8_t, 256> console_held_{};
  uint16_t console_held_count_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_EMULATED_PC_H_
