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
function(mvx_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(mvx_${name} STATIC ${M_SOURCES})
  target_include_directories(mvx_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(mvx_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  target_compile_definitions(mvx_${name} PUBLIC QT_NO_KEYWORDS)
  mvx_apply_build_flags(mvx_${name})
endfunction()

# mvx_add_test(<name> SOURCES ... DEPS ... [GUI | QTCORE] [ENV k=v ...])
# Tests run with no display (Qt's offscreen platform) in a fresh temporary HOME.
function(mvx_add_test name)
  cmake_parse_arguments(T "GUI;QTCORE" "" "SOURCES;DEPS;ENV" ${ARGN})
  if(T_GUI)
    # GUI tests run inside one QApplication on the offscreen platform.
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/gui_test_main.cpp)
    target_link_libraries(${name} PRIVATE ${T_DEPS} Qt5::Widgets GTest::gmock GTest::gtest Threads::Threads)
  elseif(T_QTCORE)
    # Tests of code that posts to the application's thread run inside one QCoreApplication.
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/qtcore_test_main.cpp)
    target_link_libraries(${name} PRIVATE ${T_DEPS} Qt5::Core GTest::gmock GTest::gtest Threads::Threads)
  else()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock_main GTest::gmock GTest::gtest Threads::Threads)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  mvx_apply_build_flags(${name})
  set(env "QT_QPA_PLATFORM=offscreen" "TZ=UTC" ${T_ENV})
  gtest_discover_tests(${name}
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300
    NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()
