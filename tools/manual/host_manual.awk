# Keeps the text of one host from the manual's source (doc/datwatch.1):
#
#   awk -v host=posix|windows -f host_manual.awk doc/datwatch.1 > page.1
#
# The source marks what holds for one host with conditionals on the register
# `windows` (1 when it is rendered for Windows), in these forms only, each
# request on a line of its own and nothing nested:
#
#   .if \n[windows] LINE        .if !\n[windows] LINE       one line
#   .ie \n[windows] LINE        followed by .el LINE        either line
#   .if \n[windows] \{\  ...  .\}                           a block of lines
#   .if !\n[windows] \{\ ...  .\}
#   .ie \n[windows] \{\  ...  .\}  followed by .el \{\  ...  .\}
#
# The output keeps the lines of the given host and drops the conditionals,
# the register's default (.if !r windows ...) and the source's own notes
# (comment lines that begin with .\"#), so that it holds nothing of the
# other host. Any other use of the register is an error: the page would
# depend on it.
BEGIN {
  if (host != "posix" && host != "windows") fail("host must be posix or windows")
  on_windows = host == "windows"
  block = 0      # inside a block: 1 keep its lines, -1 drop them
  last_ie = ""   # the condition of the .ie that a .el may follow
}

function fail(message) {
  printf "host_manual.awk: %s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
  failed = 1
  exit 1
}

# The condition of "\n[windows]" or "!\n[windows]" for this host.
function holds(negated) { return negated ? !on_windows : on_windows }

{
  line = $0
  if (block != 0) {
    if (line == ".\\}") { block = 0; next }
    if (index(line, "\\n[windows]") || line ~ /^\.el( |$)/) fail("a host conditional inside a block")
    if (block > 0) print line
    next
  }
  if (line ~ /^\.\\"#/) next
  if (line == ".if !r windows .nr windows 0") next
  if (match(line, /^\.(if|ie) !?\\n\[windows\]/)) {
    request = substr(line, 2, 2)
    negated = substr(line, 5, 1) == "!"
    if (request == "ie" && negated) fail(".ie takes the plain condition")
    rest = substr(line, RLENGTH + 1)
    cond = holds(negated)
    last_ie = request == "ie" ? cond : ""
    if (rest == " \\{\\") { block = cond ? 1 : -1; next }
    if (rest !~ /^ +[^ ]/) fail("a conditional without its line")
    sub(/^ +/, "", rest)
    if (index(rest, "\\n[windows]") || rest ~ /\\\{/) fail("a conditional line must be plain")
    if (cond) print rest
    next
  }
  if (line ~ /^\.el( |$)/) {
    if (last_ie == "") fail(".el without the .ie before it")
    cond = !last_ie
    last_ie = ""
    rest = substr(line, 4)
    if (rest == " \\{\\") { block = cond ? 1 : -1; next }
    if (rest !~ /^ +[^ ]/) fail("a .el without its line")
    sub(/^ +/, "", rest)
    if (cond) print rest
    next
  }
  last_ie = ""
  if (index(line, "\\n[windows]")) fail("the register windows outside a host conditional")
  print line
}

END {
  if (failed) exit 1
  if (block != 0) fail("a block that is not closed")
}
