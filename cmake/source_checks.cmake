# Checks and tools over the project's sources, run as a script:
#   cmake -DROOT=<source dir> -DMODULES=<m1,m2,...> -DACTION=<action> [...] -P cmake/source_checks.cmake
# MODULES is MVX_MODULES (lowest first, comma-separated); the sources are the C++ files of those
# folders, plus tests/ and bench/ where an action says so. Actions:
#   layering      fails on an #include of a module listed after the including file's module, and on
#                 an include of one of PAGE_FORBIDDEN (comma-separated headers) from app/screens/
#   format        rewrites the sources (modules, tests, bench) with CLANG_FORMAT
#   format-check  fails when CLANG_FORMAT would change any of them
# The sources are listed when the script runs, so a file added since the last configure is checked.

cmake_minimum_required(VERSION 3.25)

foreach(var ROOT MODULES ACTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "source_checks.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" MODULES "${MODULES}")

# The C++ sources under the given top-level folders (relative to ROOT), sorted.
function(mvx_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    if(IS_DIRECTORY ${ROOT}/${dir})
      file(GLOB_RECURSE found RELATIVE ${ROOT}
           ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.hpp ${ROOT}/${dir}/*.cc)
      list(APPEND files ${found})
    endif()
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

if(ACTION STREQUAL "layering")
  string(REPLACE "," ";" PAGE_FORBIDDEN "${PAGE_FORBIDDEN}")
  mvx_sources(files ${MODULES})
  set(problems)
  foreach(file IN LISTS files)
    string(REGEX MATCH "^[^/]+" own "${file}")
    list(FIND MODULES "${own}" own_rank)
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      string(REGEX MATCH "^[^/]+" target "${header}")
      list(FIND MODULES "${target}" target_rank)
      if(NOT header MATCHES "/")
        set(target_rank -1)
      endif()
      if(target_rank GREATER own_rank)
        list(APPEND problems
             "${file} includes \"${header}\": module ${own} must not include ${target}, which is listed after it in MVX_MODULES")
      endif()
      if(file MATCHES "^app/screens/" AND header IN_LIST PAGE_FORBIDDEN)
        list(APPEND problems
             "${file} includes \"${header}\": pages in app/screens/ do not include the main window or the owner of the program's components")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(LENGTH problems count)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Layering: ${count} include(s) against the module order:\n  ${text}")
  endif()
  list(LENGTH files count)
  message(STATUS "Layering: ${count} files include only their own or lower modules")

elseif(ACTION STREQUAL "format" OR ACTION STREQUAL "format-check")
  if(NOT CLANG_FORMAT)
    message(FATAL_ERROR "clang-format not found (scripts/install_deps.sh installs it)")
  endif()
  mvx_sources(files ${MODULES} tests bench)
  if(ACTION STREQUAL "format")
    set(args -i)
  else()
    set(args --dry-run -Werror)
  endif()
  execute_process(COMMAND ${CLANG_FORMAT} ${args} ${files} WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang-format: sources differ from .clang-format (run the format target)")
  endif()

else()
  message(FATAL_ERROR "source_checks.cmake: unknown ACTION ${ACTION}")
endif()
