// DOS file services that go on to other DOS file services.
//
// FilesForwarder<Interface> completes an interface that contains DosFiles
// (DosFiles itself, or Platform) with every file call forwarded unchanged to
// the files given at construction. A class built on it overrides only the
// calls it changes and reaches the forwarded call as the base's.
//
// Every forwarded call finds its files through files(); a class that must
// see each call go by (to count calls after the end of a test run, say)
// overrides that one function.
#ifndef DATWATCH_PLATFORM_PC_FORWARDING_FILES_H_
#define DATWATCH_PLATFORM_PC_FORWARDING_FILES_H_

#include <cstdint>

#include "platform/platform.h"

namespace datwatch {

template <typename Interface>
class FilesForwarder : public Interface {
 public:
  explicit FilesForwarder(DosFiles& files) : files_(files) {}

  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override {
    return files().Open(name, mode, handle);
  }
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override {
    return files().CreateNew(name, attributes, handle);
  }
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override {
    return files().Read(handle, buffer, count, read);
  }
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override {
    return files().Write(handle, buffer, count, written);
  }
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override {
    return files().Seek(handle, origin, offset, position);
  }
  DosError Close(uint16_t handle) override { return files().Close(handle); }
  DosError ExtendedError() override { return files().ExtendedError(); }
  uint16_t DeviceInformation(uint16_t handle) override {
    return files().DeviceInformation(handle);
  }
  void SetNameEncoding(NameEncoding encoding) override {
    files().SetNameEncoding(encoding);
  }
  NameEncoding SystemTextEncoding() override { return files().SystemTextEncoding(); }

 protected:
  // The files every forwarded call goes to.
  virtual DosFiles& files() { return files_; }

 private:
  DosFiles& files_;
};

// A DosFiles that forwards every call to another one.
using ForwardingFiles = FilesForwarder<DosFiles>;

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_FORWARDING_FILES_H_
