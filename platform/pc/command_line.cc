/*
 * Turns the argument vector into one finished answer: exit status, standard output and standard
 * error. The wording comes from one of two text tables chosen by host, and the answer is composed
 * with bare LF line ends. Only the last step converts both texts for Windows, so that step covers
 * help, version and refusals alike.
 */
#include "platform/pc/command_line.h"

namespace datwatch {
namespace {

constexpr int kSuccess = 0;
constexpr int kUsageError = 2;

struct Texts {
  std::string_view usage;
  std::string_view options;
  std::string_view manual;
  std::string_view screen;  // where the checks are shown
};

constexpr Texts kPosixTexts = {
    "usage: datwatch [-h | --help | --version]\n",
    "  -h, --help     print this help and exit\n",
    "See datwatch(1).\n",
    "terminal",
};
constexpr Texts kWindowsTexts = {
    "usage: datwatch [/? | -h | --help | --version]\n",
    "  /?, -h, --help print this help and exit\n",
    "See datwatch.txt.\n",
    "console",
};

std::string Help(const Texts& texts) {
  std::string help(texts.usage);
  help +=
      "\n"
      "Checks that PCBOARD.DAT can be opened in every directory listed in\n"
      "DATWATCH.LOC in the current directory, shows each check on the\n";
  help += texts.screen;
  help +=
      " and appends a line to DATWATCH.ERR for each one missing.\n"
      "\n";
  help += texts.options;
  help += "      --version  print the version and exit\n\n";
  help += texts.manual;
  return help;
}

// Each LF as CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  // Leaves room for one CR per 16 characters; text with shorter lines still comes out right, as
  // the string grows.
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<CommandLineAnswer> AnswerCommandLine(int argc,
                                                   const char* const* argv,
                                                   std::string_view version,
                                                   CommandLineHost host) {
  // An argc of 0, without even a program name, counts as no arguments too; argv[1] is read only
  // past this point.
  if (argc <= 1) return std::nullopt;
  const bool windows = host == CommandLineHost::kWindows;
  const Texts& texts = windows ? kWindowsTexts : kPosixTexts;
  const std::string_view first = argv[1];
  const bool asks_help = first == "--help" || first == "-h" || (windows && first == "/?");
  const bool asks_version = first == "--version";
  CommandLineAnswer answer;
  if (argc == 2 && asks_help) {
    answer = {kSuccess, Help(texts), ""};
  } else if (argc == 2 && asks_version) {
    answer = {kSuccess, "datwatch " + std::string(version) + "\n", ""};
  } else {
    // The first argument that is not accepted: an unknown option, or an
    // operand, or anything after an option that takes the command line
    // alone.
    const bool first_known = asks_help || asks_version;
    // argv[2] exists here: a known option gets this far only when argc is not 2, hence at least 3.
    // For "--help x" the refused argument is x.
    const std::string_view refused = first_known ? argv[2] : first;
    // The size test lets a lone - pass as an unexpected argument and keeps an empty argument from
    // being indexed. Anything after a known option is called unexpected, even -x.
    const bool option = !first_known && refused.size() > 1 &&
                        (refused[0] == '-' || (windows && refused[0] == '/'));
    std::string message = "datwatch: ";
    message += option ? "unknown option '" : "unexpected argument '";
    message += refused;
    message += "'\n";
    message += texts.usage;
    answer = {kUsageError, "", message};
  }
  if (windows) {
    answer.standard_output = WithCrLf(answer.standard_output);
    answer.standard_error = WithCrLf(answer.standard_error);
  }
  return answer;
}

}  // namespace datwatch
