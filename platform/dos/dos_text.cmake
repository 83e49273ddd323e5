# cmake -DIN=<text> -DOUT=<file> -P dos_text.cmake: the text as DOS reads
# it, CR LF at the end of every line. The source must be printable ASCII
# (the same bytes in code page 437) with LF line ends.
file(READ ${IN} text)
if(text MATCHES "[^\n -~]")
  message(FATAL_ERROR "${IN}: a byte that is not printable ASCII or LF")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
