#include "platform/pc/command_line.h"

#include "platform/pc/quoting.h"

namespace datwatch {
namespace {

constexpr int kSuccess = 0;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage = "usage: datwatch [-h | --help | --version]\n";
constexpr std::string_view kHelp =
    "\n"
    "Checks that PCBOARD.DAT can be opened in every directory listed in\n"
    "DATWATCH.LOC in the current directory, shows each check on the\n"
    "terminal and appends a line to DATWATCH.ERR for each one missing.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "See datwatch(1).\n";

}  // namespace

std::string OutputFailureMessage(std::string_view reason) {
  return "datwatch: cannot write to standard output: " + std::string(reason) +
         "\n";
}

std::optional<CommandLineAnswer> AnswerCommandLine(int argc,
                                                   const char* const* argv,
                                                   std::string_view version) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  const bool asks_help = first == "--help" || first == "-h";
  const bool asks_version = first == "--version";
  if (argc == 2 && asks_help) {
    return CommandLineAnswer{kSuccess, std::string(kUsage) + std::string(kHelp),
                             ""};
  }
  if (argc == 2 && asks_version) {
    return CommandLineAnswer{kSuccess,
                             "datwatch " + std::string(version) + "\n",
                             ""};
  }
  // The first argument that is not accepted: an unknown option, or an
  // operand, or anything after an option that takes the command line alone.
  const bool first_known = asks_help || asks_version;
  const std::string_view refused = first_known ? argv[2] : first;
  const bool option = !first_known && refused.size() > 1 && refused[0] == '-';
  std::string message = "datwatch: ";
  message += option ? "unknown option " : "unexpected argument ";
  message += Quoted(refused);
  message += "\n";
  message += kUsage;
  return CommandLineAnswer{kUsageError, "", message};
}

}  // namespace datwatch
