# cmake -DMODE=zip|installer -DCONTENTS=<package/contents.cmake> -DWORK=<folder>
#       -DEMULATOR=<the tests' wine command> -DWINDRES=<windres> -P windowspackage.cmake
# The Windows package as a user gets it (cmake/WindowsPackage.cmake):
#   zip        unpacked, every DLL that a program or DLL in it imports is in
#              it or is the system's (by objdump, followed through each DLL),
#              each program carries the icon and its version, no path of
#              this build is in its files, and its programs start from where
#              it was unpacked;
#   installer  installed silently into the tests' Wine prefix, its files are
#              the zip's, its programs start from Program Files, the Start
#              menu and Add/Remove Programs have it; uninstalled, all is gone.
# The programs run with the tests' Wine but without their WINEPATH, which
# leads to Qt's DLLs in the build: only what the package holds is found.
cmake_minimum_required(VERSION 3.22)
include(${CONTENTS})
get_filename_component(build ${ZIP} DIRECTORY)
# The emulator's environment (env VAR=value...) without its last word, wine.
set(wine_env ${EMULATOR})
list(FILTER wine_env EXCLUDE REGEX "^WINEPATH=")
list(POP_BACK wine_env)
string(REGEX MATCH "WINEPREFIX=[^;]+" wineprefix "${EMULATOR}")
string(REPLACE "WINEPREFIX=" "" wineprefix "${wineprefix}")
get_filename_component(top ${STAGE} NAME)
string(REGEX REPLACE "^vorbyupdate-([^-]+)-.*" "\\1" version "${top}")
set(names "")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME_WE)
  list(APPEND names ${name})
endforeach()

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# The files under the folder $1, relative to it, in name order.
function(files_under folder out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Every DLL a PE file under the folder $1 imports is one of its files beside
# the programs or the system's: an API set (api-ms-win-*, ext-ms-win-*), which
# Windows' loader resolves and nobody ships, or a DLL of Windows' own
# system32 (Wine's here).
function(check_imports folder)
  file(GLOB system RELATIVE ${wineprefix}/drive_c/windows/system32
       ${wineprefix}/drive_c/windows/system32/*.dll)
  list(TRANSFORM system TOLOWER)
  file(GLOB beside RELATIVE ${folder} ${folder}/*.dll)
  list(TRANSFORM beside TOLOWER)
  files_under(${folder} files)
  list(FILTER files INCLUDE REGEX "\\.(exe|dll)$")
  foreach(file IN LISTS files)
    execute_process(COMMAND ${OBJDUMP} -p ${folder}/${file} OUTPUT_VARIABLE dump
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
    if(NOT imports)
      fail("${file}: objdump lists no imported DLL")
    endif()
    list(TRANSFORM imports REPLACE "DLL Name: " "")
    foreach(dll IN LISTS imports)
      string(TOLOWER ${dll} key)
      if(NOT key IN_LIST beside AND NOT key IN_LIST system AND NOT key MATCHES "^(api|ext)-ms-win-")
        fail("${file} imports ${dll}, which is neither in the package nor the system's")
      endif()
    endforeach()
  endforeach()
endfunction()

# Runs the Windows program $1 with the arguments after it under the tests'
# Wine (offscreen); puts its exit status and output in the caller's status
# and output.
function(run_program)
  execute_process(COMMAND ${wine_env} wine ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output TIMEOUT 120)
  set(status "${status}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

# Each program of the folder $1 starts from there. The command line's
# --version prints its name and the version; a window program's would go to
# a message box, so it is given an unknown option instead, which it refuses
# with status 2 once its QApplication has loaded the platform plugin from
# platforms\ beside it.
function(check_programs folder)
  foreach(program IN LISTS names)
    if(program STREQUAL "vorbyupdate-cli")
      run_program(${folder}/${program}.exe --version)
      set(expected 0 "${program} ${version}")
    else()
      run_program(${folder}/${program}.exe --no-such-option)
      set(expected 2 "Unknown option 'no-such-option'")
    endif()
    list(GET expected 0 expected_status)
    list(GET expected 1 expected_output)
    string(FIND "${output}" "${expected_output}" found)
    if(NOT status EQUAL expected_status OR found EQUAL -1)
      fail("${program}.exe from ${folder}: status ${status}, output: ${output}")
    endif()
  endforeach()
endfunction()

# The little-endian number of $2 bytes at $1 bytes into the hex string $3.
function(number_at offset count hex out)
  set(digits "")
  math(EXPR last "${offset} + ${count} - 1")
  foreach(byte RANGE ${last} ${offset} -1)
    math(EXPR at "${byte} * 2")
    string(SUBSTRING "${hex}" ${at} 2 pair)
    string(APPEND digits ${pair})
  endforeach()
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# resources/vorbyupdate.ico holds each size of resources/icons/ as it is
# there, and each program in the folder $1 carries that icon, all its sizes,
# and its version: its name, file name and the project version.
function(check_resources folder)
  get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  file(GLOB pngs ${source}/resources/icons/vorbyupdate-*.png)
  list(LENGTH pngs sizes)
  file(READ ${source}/resources/vorbyupdate.ico ico HEX)
  number_at(4 2 "${ico}" images)
  if(NOT images EQUAL sizes)
    fail("vorbyupdate.ico holds ${images} images, resources/icons/ ${sizes} sizes")
  endif()
  math(EXPR last "${images} - 1")
  foreach(image RANGE ${last})
    math(EXPR entry "6 + 16 * ${image}")
    number_at(${entry} 1 "${ico}" width)
    math(EXPR entry_size "${entry} + 8")
    math(EXPR entry_offset "${entry} + 12")
    number_at(${entry_size} 4 "${ico}" size)
    number_at(${entry_offset} 4 "${ico}" offset)
    math(EXPR at "${offset} * 2")
    math(EXPR length "${size} * 2")
    string(SUBSTRING "${ico}" ${at} ${length} bytes)
    set(png ${source}/resources/icons/vorbyupdate-${width}.png)
    if(EXISTS ${png})
      file(READ ${png} png_bytes HEX)
    endif()
    if(NOT EXISTS ${png} OR NOT bytes STREQUAL png_bytes)
      fail("vorbyupdate.ico's ${width}-pixel image is not ${png}")
    endif()
  endforeach()
  foreach(program IN LISTS names)
    execute_process(COMMAND ${WINDRES} -i ${folder}/${program}.exe -O rc OUTPUT_VARIABLE rc
                    ERROR_VARIABLE rc)
    foreach(expected "Has ${sizes} elements" "VALUE \"FileVersion\", \"${version}\""
                     "VALUE \"OriginalFilename\", \"${program}.exe\"")
      string(FIND "${rc}" "${expected}" found)
      if(found EQUAL -1)
        fail("${program}.exe's resources lack ${expected}")
      endif()
    endforeach()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(ARCHIVE_EXTRACT INPUT ${ZIP} DESTINATION ${WORK}/zip)
set(unpacked ${WORK}/zip/${top})
files_under(${unpacked} zip_files)

if(MODE STREQUAL "zip")
  file(GLOB tops RELATIVE ${WORK}/zip ${WORK}/zip/*)
  if(NOT tops STREQUAL top)
    fail("the zip holds ${tops}, not the one folder ${top}")
  endif()
  # In name order, as the same build makes it again.
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP} OUTPUT_VARIABLE listing
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(sorted ${listing})
  list(SORT sorted)
  if(NOT listing STREQUAL sorted)
    fail("the zip's files are not in name order: ${listing}")
  endif()
  foreach(expected IN LISTS PLUGINS ITEMS README.txt licenses/vorbyupdate.txt licenses/qtbase.txt)
    if(NOT expected IN_LIST zip_files)
      fail("the zip has no ${expected}")
    endif()
  endforeach()
  foreach(program IN LISTS names)
    if(NOT ${program}.exe IN_LIST zip_files)
      fail("the zip has no ${program}.exe")
    endif()
  endforeach()
  check_imports(${unpacked})
  check_resources(${unpacked})
  get_filename_component(source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  foreach(file IN LISTS zip_files)
    file(STRINGS ${unpacked}/${file} paths REGEX "${build}|${source}" LIMIT_COUNT 1)
    if(paths)
      fail("${file} holds a path of this build: ${paths}")
    endif()
  endforeach()
  check_programs(${unpacked})
elseif(MODE STREQUAL "installer")
  set(installed "${wineprefix}/drive_c/Program Files/vorbyupdate")
  set(menu "${wineprefix}/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/vorbyupdate")
  set(key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\vorbyupdate")
  run_program(${build}/${top}-setup.exe /S)
  if(NOT status EQUAL 0)
    fail("${top}-setup.exe /S: status ${status}, output: ${output}")
  endif()
  files_under(${installed} installed_files)
  set(expected_files ${zip_files} uninstall.exe)
  list(SORT expected_files)
  if(NOT installed_files STREQUAL expected_files)
    fail("Program Files\\vorbyupdate holds ${installed_files}, not the zip's files and uninstall.exe")
  endif()
  check_programs(${installed})
  foreach(entry vorbyupdate "vorbyupdate station" "Uninstall vorbyupdate")
    if(NOT EXISTS "${menu}/${entry}.lnk")
      fail("no Start-menu entry ${entry}")
    endif()
  endforeach()
  run_program(reg query ${key} /v UninstallString)
  if(NOT status EQUAL 0 OR NOT output MATCHES "uninstall\\.exe")
    fail("Add/Remove Programs has no uninstaller: ${output}")
  endif()
  # The uninstaller runs from a copy of itself, which it starts and leaves:
  # it is done when Wine has no program left to run.
  run_program(${installed}/uninstall.exe /S)
  execute_process(COMMAND ${wine_env} wineserver -w TIMEOUT 120)
  if(EXISTS ${installed} OR EXISTS ${menu})
    fail("uninstalled, yet ${installed} or ${menu} is left")
  endif()
  run_program(reg query ${key})
  if(status EQUAL 0)
    fail("uninstalled, yet Add/Remove Programs still lists it")
  endif()
else()
  message(FATAL_ERROR "MODE is zip or installer, not '${MODE}'")
endif()
