# Warnings, sanitizers and the static Windows runtime.

set(CV_SANITIZE "" CACHE STRING "Native sanitizer build: '', 'address' (ASan+UBSan) or 'thread'")

function(cv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers $<$<BOOL:${CV_WERROR}>:-Werror>)
endfunction()

option(CV_WERROR "Treat warnings as errors" ON)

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

# Adds the sources of one subsystem folder by naming convention:
#   *_win.cpp   Win32 code (needs windows.h)     -> cv_win   (Windows builds only)
#   *_posix.cpp native stand-ins for Win32 pieces -> cv_native (native builds only)
#   *.cpp       portable code, no windows.h       -> cv_core
# main.cpp, main_win.cpp and main_posix.cpp are entry points and are left to the caller.
function(cv_add_sources dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME)
    if(n MATCHES "^main(_win|_posix)?\\.cpp$")
      continue()
    elseif(n MATCHES "_win\\.cpp$")
      if(WIN32)
        target_sources(cv_win PRIVATE ${f})
      endif()
    elseif(n MATCHES "_posix\\.cpp$")
      if(NOT WIN32)
        target_sources(cv_native PRIVATE ${f})
      endif()
    else()
      target_sources(cv_core PRIVATE ${f})
    endif()
  endforeach()
endfunction()

# windres does not report the files a resource script pulls in (skins, panel
# template, manifest, icon): rebuild the script's object when they change.
# Source properties are per directory: call it where the target is made.
function(cv_rc_depends rc)
  file(GLOB pngs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/skins/png/*.png)
  set(r ${PROJECT_SOURCE_DIR}/resources)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${pngs};${r}/skins.rc;${r}/news_panel.rc;${r}/app.manifest;${r}/icon/app.ico;${r}/resource_ids.h")
endfunction()
