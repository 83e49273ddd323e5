// Values from outside the program (an argument, an environment variable)
// shown in a message. Such a value may hold any byte: written as it is, a
// control byte would act on the terminal that shows the message (an escape
// sequence can set its title, move its cursor, or answer back). A quoted
// value keeps the printable ASCII characters as they are and shows every
// other byte as \xHH (two lower-case hex digits), so the message reads the
// same on every terminal and in every encoding.
#ifndef DATWATCH_PLATFORM_PC_QUOTING_H_
#define DATWATCH_PLATFORM_PC_QUOTING_H_

#include <string>
#include <string_view>

namespace datwatch {

// The value between two quote characters, every byte outside 20h-7Eh as
// \xHH.
std::string Quoted(std::string_view value, char quote = '\'');

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_QUOTING_H_
