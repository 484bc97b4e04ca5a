# cmake -DCONTENTS=<contents.cmake> -P WindowsStage.cmake
# Fills the package folder STAGE (cmake/WindowsPackage.cmake) and zips it
# into ZIP. The DLLs are what objdump says the programs and plugins import,
# followed through what those DLLs import in turn: each one the Windows
# prefix's bin/ holds is copied; the others are the system's.
cmake_minimum_required(VERSION 3.22)
include(${CONTENTS})

# Every file's time in the zip, and the PE header's time of each stripped
# file (binutils takes it from SOURCE_DATE_EPOCH): 2000-01-01, so that the
# same build gives the same bytes.
set(kPackageTime 946684800)
set(ENV{SOURCE_DATE_EPOCH} ${kPackageTime})

# The DLL names the PE file $1 imports, as objdump -p lists them.
function(imported_dlls file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  list(TRANSFORM lines REPLACE "DLL Name: " "")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

# Copies the PE file $1 to the folder $2 without its symbols and debugging
# sections (the debug build paths among them), for the next pass to read.
function(stage_pe file folder)
  get_filename_component(name ${file} NAME)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${STRIP} -o ${folder}/${name} ${file} COMMAND_ERROR_IS_FATAL ANY)
  set(pending ${pending} ${folder}/${name} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/licenses)
set(pending "")
foreach(program IN LISTS PROGRAMS)
  stage_pe(${program} ${STAGE})
endforeach()
foreach(plugin IN LISTS PLUGINS)
  get_filename_component(folder ${plugin} DIRECTORY)
  stage_pe(${PREFIX}/plugins/${plugin} ${STAGE}/${folder})
endforeach()

# Windows matches DLL names in any case; the prefix's are found by theirs.
file(GLOB prefix_dlls RELATIVE ${PREFIX}/bin ${PREFIX}/bin/*.dll)
foreach(dll IN LISTS prefix_dlls)
  string(TOLOWER ${dll} key)
  set(prefix_dll_${key} ${dll})
endforeach()
set(copied "")
while(pending)
  list(POP_FRONT pending file)
  imported_dlls(${file} dlls)
  foreach(dll IN LISTS dlls)
    string(TOLOWER ${dll} key)
    if(DEFINED prefix_dll_${key} AND NOT key IN_LIST copied)
      list(APPEND copied ${key})
      stage_pe(${PREFIX}/bin/${prefix_dll_${key}} ${STAGE})
    endif()
  endforeach()
endwhile()

foreach(entry IN LISTS LICENCES)
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  configure_file(${file} ${STAGE}/licenses/${name} COPYONLY)
endforeach()
configure_file(${README} ${STAGE}/README.txt COPYONLY)

# The zip holds the folder, its files in name order, all of the package's
# time and with no owner or access times (zip -X).
get_filename_component(parent ${STAGE} DIRECTORY)
file(GLOB_RECURSE files RELATIVE ${parent} ${STAGE}/*)
list(SORT files)
file(REMOVE ${ZIP})
execute_process(COMMAND touch -d @${kPackageTime} -- ${files}
                WORKING_DIRECTORY ${parent} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP_PROGRAM} -q -X -D -9 ${ZIP} -- ${files}
                WORKING_DIRECTORY ${parent} COMMAND_ERROR_IS_FATAL ANY)
