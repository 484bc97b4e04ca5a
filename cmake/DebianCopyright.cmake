# Writes the Debian copyright file (machine-readable format 1.0) from LICENSE,
# so that the licence text lives in one place:
#   cmake -DLICENSE=<LICENSE> -DOUTPUT=<copyright> -P DebianCopyright.cmake
file(READ "${LICENSE}" text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" holder_line "${text}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${text}" "Permission is hereby granted" start)
if(holder STREQUAL "" OR start EQUAL -1)
  message(FATAL_ERROR "${LICENSE}: no copyright line or no licence text")
endif()
string(SUBSTRING "${text}" ${start} -1 body)
string(STRIP "${body}" body)
# Every line of the text is indented by one space; a blank one becomes " .".
string(REPLACE "\n\n" "\n.\n" body "${body}")
string(REPLACE "\n" "\n " body "${body}")
file(WRITE "${OUTPUT}"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: vorbyupdate\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  " ${body}\n")
