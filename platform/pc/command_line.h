// The program's command line, the same on every host. The check takes no
// arguments; the program answers --help (or -h) and --version, and refuses
// any other command line with exit status 2. All three are answered before
// the check begins, by the entry point of the back end, which writes the
// texts to standard output and standard error with its own calls.
//
// On Windows the answers are as Windows programs give them: /? asks for the
// help too, an argument starting with / is an option, and every line ends
// with CR LF.
#ifndef DATWATCH_PLATFORM_PC_COMMAND_LINE_H_
#define DATWATCH_PLATFORM_PC_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>

namespace datwatch {

struct CommandLineAnswer {
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

enum class CommandLineHost { kPosix, kWindows };

// The answer to a command line with arguments (argv[1] to argv[argc - 1]);
// nothing when there are none and the check is to run. version is what
// --version prints after the program's name.
std::optional<CommandLineAnswer> AnswerCommandLine(int argc,
                                                   const char* const* argv,
                                                   std::string_view version,
                                                   CommandLineHost host = CommandLineHost::kPosix);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_COMMAND_LINE_H_
