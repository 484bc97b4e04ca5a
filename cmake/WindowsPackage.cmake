# What the Windows programs ship with: the icon and version resource in each
# program, and the two ways to hand them to a Windows user, both holding the
# same files:
#   cmake --build build-windows --target windows-zip        # the zip
#   cmake --build build-windows --target windows-installer  # NSIS' setup.exe
# The folder both are made of, build-windows/package/<name>/, holds the
# programs, every DLL they import that is not the system's (Qt's, libsodium,
# MinGW's runtime), Qt's plugins for a window, the licences and a README.

# Each program with what Explorer's Properties say it is.
set(vorby_windows_programs
    "vorbyupdate=Loads a firmware image into a device over a serial line"
    "vorbyupdate-cli=Updates devices on serial lines from the command line"
    "vorbyupdate-station=The production line's window")
set(VORBY_WINDOWS_PACKAGED "")
foreach(entry IN LISTS vorby_windows_programs)
  string(REGEX REPLACE "=.*" "" program "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" description "${entry}")
  if(NOT TARGET ${program})
    continue()
  endif()
  list(APPEND VORBY_WINDOWS_PACKAGED ${program})
  target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/resources/vorbyupdate.rc)
  # What the resource says of the program, in a header of its own: windres
  # hands definitions to its preprocessor through a shell, which splits
  # the words of a description.
  set(info ${CMAKE_BINARY_DIR}/resources/${program})
  file(
    GENERATE
    OUTPUT ${info}/programinfo.h
    CONTENT
      "#define VORBY_RC_PROGRAM \"${program}\"
#define VORBY_RC_FILE \"${program}.exe\"
#define VORBY_RC_DESCRIPTION \"${description}\"
#define VORBY_RC_VERSION \"${PROJECT_VERSION}\"
#define VORBY_RC_VERSION_NUMBERS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
")
  # windres resolves the .ico name against its include path, not the .rc
  # folder.
  target_include_directories(
    ${program} PRIVATE "$<$<COMPILE_LANGUAGE:RC>:${PROJECT_SOURCE_DIR}/resources;${info}>")
endforeach()

set(VORBY_WINDOWS_PACKAGE_NAME vorbyupdate-${PROJECT_VERSION}-windows-x64)
set(VORBY_WINDOWS_STAGE ${CMAKE_BINARY_DIR}/package/${VORBY_WINDOWS_PACKAGE_NAME})
set(VORBY_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/${VORBY_WINDOWS_PACKAGE_NAME}.zip)
set(VORBY_WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/${VORBY_WINDOWS_PACKAGE_NAME}-setup.exe)

# The licences of all that is bundled, as Debian ships them with the same
# sources (the Qt and libsodium here are built from Debian's source packages
# of these versions; MinGW's runtime is Debian's), and the licence texts they
# refer to.
set(docs /usr/share/doc)
set(licences
    "vorbyupdate.txt=${PROJECT_SOURCE_DIR}/LICENSE"
    "qtbase.txt=${docs}/libqt6core6/copyright"
    "qtserialport.txt=${docs}/libqt6serialport6/copyright"
    "qtwebsockets.txt=${docs}/libqt6websockets6/copyright"
    "qthttpserver.txt=${docs}/libqt6httpserver6/copyright"
    "libsodium.txt=${docs}/libsodium23/copyright"
    "gcc-runtime.txt=${docs}/gcc-mingw-w64-x86-64-posix-runtime/copyright"
    "mingw-w64-winpthreads.txt=${docs}/mingw-w64-x86-64-dev/copyright"
    "GPL-2.txt=/usr/share/common-licenses/GPL-2"
    "GPL-3.txt=/usr/share/common-licenses/GPL-3"
    "LGPL-2.1.txt=/usr/share/common-licenses/LGPL-2.1"
    "LGPL-3.txt=/usr/share/common-licenses/LGPL-3")
set(licence_files "")
foreach(entry IN LISTS licences)
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  list(APPEND licence_files ${file})
endforeach()

# Info-ZIP's zip (Debian's zip, which scripts/windows installs): CMake's own
# zip writer stores the files' access and change times.
find_program(VORBY_ZIP zip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/resources/windows/README.txt.in
               ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE CRLF)
set(program_files "")
foreach(program IN LISTS VORBY_WINDOWS_PACKAGED)
  list(APPEND program_files "$<TARGET_FILE:${program}>")
endforeach()
# What cmake/WindowsStage.cmake reads, program paths resolved.
file(
  GENERATE
  OUTPUT ${CMAKE_BINARY_DIR}/package/contents.cmake
  CONTENT
    "set(STAGE \"${VORBY_WINDOWS_STAGE}\")
set(ZIP \"${VORBY_WINDOWS_ZIP}\")
set(PROGRAMS \"${program_files}\")
set(PREFIX \"${VORBY_WINDOWS_PREFIX}\")
set(OBJDUMP \"${CMAKE_OBJDUMP}\")
set(STRIP \"${CMAKE_STRIP}\")
set(ZIP_PROGRAM \"${VORBY_ZIP}\")
set(PLUGINS platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll)
set(LICENCES \"${licences}\")
set(README \"${CMAKE_BINARY_DIR}/package/README.txt\")
")

add_custom_command(
  OUTPUT ${VORBY_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -DCONTENTS=${CMAKE_BINARY_DIR}/package/contents.cmake -P
          ${CMAKE_CURRENT_LIST_DIR}/WindowsStage.cmake
  DEPENDS ${VORBY_WINDOWS_PACKAGED} ${CMAKE_BINARY_DIR}/package/contents.cmake
          ${CMAKE_BINARY_DIR}/package/README.txt ${CMAKE_CURRENT_LIST_DIR}/WindowsStage.cmake
          ${licence_files}
  COMMENT "Making ${VORBY_WINDOWS_PACKAGE_NAME}.zip"
  VERBATIM)
add_custom_target(windows-zip DEPENDS ${VORBY_WINDOWS_ZIP})

# The installer, made of the zip's folder by NSIS (Debian's nsis, which
# scripts/windows installs).
find_program(VORBY_MAKENSIS makensis REQUIRED)
set(nsis_script ${PROJECT_SOURCE_DIR}/resources/windows/vorbyupdate.nsi)
add_custom_command(
  OUTPUT ${VORBY_WINDOWS_INSTALLER}
  COMMAND ${VORBY_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${VORBY_WINDOWS_STAGE}
          -DICON=${PROJECT_SOURCE_DIR}/resources/vorbyupdate.ico
          -DOUTFILE=${VORBY_WINDOWS_INSTALLER} ${nsis_script}
  DEPENDS ${VORBY_WINDOWS_ZIP} ${nsis_script} ${PROJECT_SOURCE_DIR}/resources/vorbyupdate.ico
  COMMENT "Making ${VORBY_WINDOWS_PACKAGE_NAME}-setup.exe"
  VERBATIM)
add_custom_target(windows-installer DEPENDS ${VORBY_WINDOWS_INSTALLER})

# The zip unpacked and the installer installed under the tests' Wine
# (tests/windowspackage.cmake); both are made first, as a user gets them.
if(VORBY_BUILD_TESTS)
  add_test(NAME windows-package-build
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target windows-installer)
  set_tests_properties(windows-package-build PROPERTIES FIXTURES_SETUP windows-package)
  foreach(mode zip installer)
    add_test(NAME windows-${mode}
             COMMAND ${CMAKE_COMMAND} -DMODE=${mode}
                     -DCONTENTS=${CMAKE_BINARY_DIR}/package/contents.cmake
                     -DWORK=${CMAKE_BINARY_DIR}/tests/windows-${mode}
                     "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DWINDRES=${CMAKE_RC_COMPILER}
                     -P ${PROJECT_SOURCE_DIR}/tests/windowspackage.cmake)
    set_tests_properties(windows-${mode} PROPERTIES FIXTURES_REQUIRED "emulator;windows-package")
    # The tests' own Wine, as every test under the emulator (tests/).
    vorby_wine_path(windows-${mode})
  endforeach()
endif()
