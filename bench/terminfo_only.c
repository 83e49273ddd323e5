/* dw_terminfo_only: the start-up reference. Loads the terminal description
 * of $TERM (setupterm on standard output) and writes its cursor-hiding
 * string (civis) there, as the first bytes of a frame would be; nothing
 * else. A plain C program: no C++ runtime to load. */
#include <string.h>
#include <unistd.h>

#include <term.h>

int main(void) {
  int status = 0;
  if (setupterm(NULL, STDOUT_FILENO, &status) != 0) return 1;
  const char* civis = tigetstr("civis");
  if (civis != NULL && civis != (char*)-1) {
    if (write(STDOUT_FILENO, civis, strlen(civis)) < 0) return 1;
  }
  return 0;
}
