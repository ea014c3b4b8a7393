# Common compile options and helpers for the project's targets.

add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<NOT:$<BOOL:${WIN32}>>:-fno-gnu-unique>)
if(WIN32)
  # Programs and the DLL carry the C and C++ runtimes and the thread library
  # in themselves: they need no DLL but the system's.
  target_link_options(qv_options INTERFACE -static)
  # Windows 7 is the oldest system the library's calls need; the wide
  # character forms of the API are called by their W names.
  target_compile_definitions(qv_options INTERFACE _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS=200112L
    NOMINMAX __USE_MINGW_ANSI_STDIO=1)
else()
  target_compile_definitions(qv_options INTERFACE _GNU_SOURCE)
endif()
target_include_directories(qv_options INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)

if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
if(QV_TSAN)
  target_compile_options(qv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qv_options INTERFACE -fsanitize=thread)
endif()

# The folder of the operating system's own sources in a subsystem: posix/ on
# Linux, win32/ on Windows; the other one is never built.
if(WIN32)
  set(QV_OTHER_OS_DIR posix)
else()
  set(QV_OTHER_OS_DIR win32)
endif()

# qv_subsystem(NAME DIR DEPS...): a static library from every source under src/DIR.
function(qv_subsystem name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/src/${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/${QV_OTHER_OS_DIR}/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC qv_options ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qv_options ${ARGN})
  endif()
endfunction()
