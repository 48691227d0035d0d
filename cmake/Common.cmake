# Warnings, sanitizers and the static Windows runtime.

# The product's libraries: one folder each, included as "folder/file.h".
set(CV_SRC ${PROJECT_SOURCE_DIR}/src)

set(CV_SANITIZE "" CACHE STRING "Native sanitizer build: '', 'address' (ASan+UBSan) or 'thread'")

function(cv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers $<$<BOOL:${CV_WERROR}>:-Werror>)
endfunction()

option(CV_WERROR "Treat warnings as errors" ON)

# Sanitizer builds are for tests only: -O1 (what the sanitizers' authors
# advise) with line tables alone, which compiles the large test files in
# well under half the time of -O2 -g and still names file and line.
if(CV_SANITIZE)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()

if(CV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # The .exe needs no DLL beyond Windows' own.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_options(-finput-charset=UTF-8 -fexec-charset=UTF-8)
endif()

# A Windows executable: GUI (wWinMain) or console (wmain), Unicode entry point.
function(cv_windows_exe target kind)
  if(kind STREQUAL "GUI")
    target_link_options(${target} PRIVATE -mwindows -municode)
  else()
    target_link_options(${target} PRIVATE -mconsole -municode)
  endif()
endfunction()

# One folder, one static library, with its sources chosen by name:
#   *_win.cpp   Win32 code (needs windows.h)     Windows builds only
#   *_posix.cpp native counterparts              native builds only
#   *.cpp       portable code, no windows.h      every build
# main.cpp, main_win.cpp and main_posix.cpp are entry points and are left out.
# `deps` are the project libraries it may use: a header of any other folder
# is not on its include path's promise, and its symbols do not link.
function(cv_folder_library name)
  cmake_parse_arguments(arg "" "" "DEPS;WIN32_LIBS;NATIVE_LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME)
    if(n MATCHES "^main(_win|_posix)?\\.cpp$")
      continue()
    elseif(n MATCHES "_win\\.cpp$")
      if(WIN32)
        list(APPEND sources ${f})
      endif()
    elseif(n MATCHES "_posix\\.cpp$")
      if(NOT WIN32)
        list(APPEND sources ${f})
      endif()
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
    cv_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CV_SRC})
  if(WIN32)
    target_compile_definitions(${name} ${scope} UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)
  endif()
  target_link_libraries(${name} ${scope} ${arg_DEPS})
  if(WIN32)
    target_link_libraries(${name} ${scope} ${arg_WIN32_LIBS})
  else()
    target_link_libraries(${name} ${scope} ${arg_NATIVE_LIBS})
  endif()
endfunction()

# windres does not report the files a resource script pulls in (skins, panel
# template, manifest, icon): rebuild the script's object when they change.
# Source properties are per directory: call it where the target is made.
function(cv_rc_depends rc)
  file(GLOB pngs CONFIGURE_DEPENDS ${CV_SRC}/resources/skins/png/*.png)
  set(r ${CV_SRC}/resources)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${pngs};${r}/skins.rc;${r}/news_panel.rc;${r}/app.manifest;${r}/icon/app.ico;${r}/resource_ids.h")
endfunction()
