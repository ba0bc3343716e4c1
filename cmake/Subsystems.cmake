# vuro_subsystem(<target> <folder> [RECURSE] [DEPS <targets>...])
#
# One static library of a folder's sources: every <folder>/*.cpp (with
# RECURSE, of its sub-folders too), the platform's name_windows.cpp or
# name_posix.cpp and not the other's.
#
# The layering is the compiler's to enforce: no library sees the source tree
# as a whole. Each gets an include root of its own under the build folder in
# which only its folder exists (a link to the sources, reached by the same
# "<folder>/name.h" spelling as anywhere else), and sees besides only the
# roots of what it links. An include of a folder the library does not link
# is "file not found".
function(vuro_subsystem target folder)
  cmake_parse_arguments(S "RECURSE" "" "DEPS" ${ARGN})
  if(S_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  endif()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  # The programs' own sources are not part of any library.
  list(FILTER sources EXCLUDE REGEX "/main_(windows|posix)\\.cpp$")
  add_library(${target} STATIC ${sources})

  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC vuro_project_settings ${S_DEPS})
endfunction()
