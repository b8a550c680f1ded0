# One function to declare a module library, one to declare a test.

function(mvx_apply_build_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(MVX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 reports -Wrestrict on ordinary std::string concatenation at -O2 and above (GCC bug
    # 105329); keep it a warning there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

if(MVX_SANITIZE)
  # GCC leaves out-of-range float-to-integer conversions out of "undefined"; they are asked for.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MVX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# mvx_add_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Creates the library mvx_<name>; the repository root is its include root, so headers are included
# as "common/clock.h", "terminal/terminal_api.h", ...
#
# The module is the top-level folder the call is in; it must be listed in MVX_MODULES, and every
# mvx_ library it links must belong to the same folder or to one listed before it (the link graph
# points one way only). Other libraries (Qt, SQLite, ...) are not checked here.
function(mvx_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" folder "${rel}")
  list(FIND MVX_MODULES "${folder}" rank)
  if(rank LESS 0)
    message(FATAL_ERROR "mvx_add_module(${name}): the folder ${folder}/ is not listed in MVX_MODULES")
  endif()
  foreach(dep IN LISTS M_PUBLIC_DEPS M_PRIVATE_DEPS)
    if(NOT dep MATCHES "^mvx_")
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "mvx_add_module(${name}): ${dep} is not a module of ${folder}/ or of a folder "
                          "listed before it in MVX_MODULES (${MVX_MODULES})")
    endif()
    get_target_property(dep_folder ${dep} MVX_MODULE)
    if(NOT dep_folder)
      message(FATAL_ERROR "mvx_add_module(${name}): ${dep} was not declared with mvx_add_module")
    endif()
    list(FIND MVX_MODULES "${dep_folder}" dep_rank)
    if(dep_rank LESS 0 OR dep_rank GREATER rank)
      message(FATAL_ERROR "mvx_add_module(${name}): ${dep} belongs to ${dep_folder}/, which is listed after "
                          "${folder}/ in MVX_MODULES (${MVX_MODULES})")
    endif()
  endforeach()
  add_library(mvx_${name} STATIC ${M_SOURCES})
  set_target_properties(mvx_${name} PROPERTIES MVX_MODULE ${folder})
  target_include_directories(mvx_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(mvx_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  target_compile_definitions(mvx_${name} PUBLIC QT_NO_KEYWORDS)
  mvx_apply_build_flags(mvx_${name})
endfunction()

# mvx_add_test(<name> SOURCES ... DEPS ... [GUI | QTCORE] [ENV k=v ...])
# Every test links the test doubles of tests/support (mvx_test_support). Tests run with no display
# (Qt's offscreen platform) in a fresh temporary HOME.
function(mvx_add_test name)
  cmake_parse_arguments(T "GUI;QTCORE" "" "SOURCES;DEPS;ENV" ${ARGN})
  if(T_GUI)
    # GUI tests run inside one QApplication on the offscreen platform.
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/gui_test_main.cpp)
    target_link_libraries(${name} PRIVATE ${T_DEPS} mvx_test_support Qt5::Widgets GTest::gmock GTest::gtest Threads::Threads)
  elseif(T_QTCORE)
    # Tests of code that posts to the application's thread run inside one QCoreApplication.
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/qtcore_test_main.cpp)
    target_link_libraries(${name} PRIVATE ${T_DEPS} mvx_test_support Qt5::Core GTest::gmock GTest::gtest Threads::Threads)
  else()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} mvx_test_support GTest::gmock_main GTest::gmock GTest::gtest
                                          Threads::Threads)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  mvx_apply_build_flags(${name})
  # The label tells the suites apart: `ctest -L core` runs the tests that need no widgets, and the
  # target core_tests builds just those.
  if(T_GUI)
    set(label gui)
  else()
    set(label core)
    set_property(GLOBAL APPEND PROPERTY MVX_CORE_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT 300 LABELS ${label}
    NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
  # The discovery splits a list-valued property into words, so the environment (a list) is set by a
  # file ctest reads after the discovered tests.
  set(env "QT_QPA_PLATFORM=offscreen" "TZ=UTC" ${T_ENV})
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file}
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()
