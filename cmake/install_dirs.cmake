# Run by `cmake --install` twice: before the first file is installed (install_dirs_step
# "before") and after the last ("after").  Removing an installation has to take away the
# directories it made, and no directory that was there before it (a ~/.local/bin of the
# user's own); only the time before installing can tell them apart.
#
# Given: install_dirs_record, the file that lists the directories made, deepest first (the
# README's removal runs rmdir on each), beside install_dirs_manifest, the list of files
# that cmake --install writes at its end; install_dirs_destinations, every destination of
# the install rules, relative to the prefix or absolute; install_dirs_python, the
# interpreter of the Python package, empty where it is not built, with
# install_dirs_python_chooser, install_dirs_python_dir and install_dirs_python_built (the
# package in the build tree, as it installs), as python/CMakeLists.txt has them.  Paths
# are named as the install manifest names them, without DESTDIR; what exists is looked up
# under DESTDIR.

function(install_dirs_absolute out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# The directory where the Python package goes, found as python/CMakeLists.txt finds it.
function(install_dirs_python_package out)
  if(install_dirs_python_dir)
    install_dirs_absolute(dir "${install_dirs_python_dir}")
  else()
    execute_process(COMMAND "${install_dirs_python}" "${install_dirs_python_chooser}"
                            "${CMAKE_INSTALL_PREFIX}"
                    OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${install_dirs_python} could not say where the Python package goes")
    endif()
    string(REGEX REPLACE "\n.*" "" dir "${answer}")
  endif()
  set(${out} "${dir}/partial2txt" PARENT_SCOPE)
endfunction()

# The directories an earlier installation from this build made, while it is in place (a
# file of its manifest is still there): installing again makes none of them, yet removing
# has to take them away.  Once it was removed, a directory of that name is someone else's.
function(install_dirs_earlier out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${install_dirs_record}" OR NOT EXISTS "${install_dirs_manifest}")
    return()
  endif()
  file(STRINGS "${install_dirs_manifest}" files)
  set(in_place FALSE)
  foreach(file IN LISTS files)
    if(EXISTS "$ENV{DESTDIR}${file}")
      set(in_place TRUE)
      break()
    endif()
  endforeach()
  if(NOT in_place)
    return()
  endif()
  file(STRINGS "${install_dirs_record}" earlier)
  set(made "")
  foreach(dir IN LISTS earlier)
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
  set(${out} "${made}" PARENT_SCOPE)
endfunction()

function(install_dirs_before)
  set(destinations "")
  foreach(dir IN LISTS install_dirs_destinations)
    install_dirs_absolute(dir "${dir}")
    list(APPEND destinations "${dir}")
  endforeach()
  if(install_dirs_python)
    install_dirs_python_package(package)
    file(GLOB_RECURSE inside LIST_DIRECTORIES TRUE RELATIVE "${install_dirs_python_built}"
         "${install_dirs_python_built}/*")
    foreach(dir "" ${inside})
      if(IS_DIRECTORY "${install_dirs_python_built}/${dir}" AND NOT dir MATCHES "__pycache__")
        list(APPEND destinations "${package}/${dir}" "${package}/${dir}/__pycache__")
      endif()
    endforeach()
    list(TRANSFORM destinations REPLACE "/+$" "")
    list(TRANSFORM destinations REPLACE "//" "/")
  endif()
  install_dirs_earlier(made)
  foreach(dir IN LISTS destinations)
    while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT dir STREQUAL "/")
      list(APPEND made "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  set(install_dirs_destinations_found "${destinations}" PARENT_SCOPE)
  set(install_dirs_made "${made}" PARENT_SCOPE)
endfunction()

# Python writes the byte code of an imported module beside it, where it may: compiled
# here, it is listed with the installed files and removed with them, so the package's
# directory is empty again once they are gone.
function(install_dirs_compile_python)
  set(sources "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    if(file MATCHES "/partial2txt/.*\\.py$")
      list(APPEND sources "${file}")
    endif()
  endforeach()
  if(NOT install_dirs_python OR NOT sources)
    return()
  endif()
  set(compile [=[
import importlib.util, os, py_compile, sys
destdir = os.environ.get("DESTDIR", "")
for source in sys.argv[1:]:
    for level in ("", 1, 2):
        cache = importlib.util.cache_from_source(source, optimization=level)
        py_compile.compile(destdir + source, destdir + cache, source, doraise=True,
                           optimize=level or 0)
        print(cache)
]=])
  execute_process(COMMAND "${install_dirs_python}" -c "${compile}" ${sources}
                  OUTPUT_VARIABLE compiled OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${install_dirs_python} could not compile the installed package")
  endif()
  string(REPLACE "\n" ";" compiled "${compiled}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} ${compiled} PARENT_SCOPE)
endfunction()

function(install_dirs_after)
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(dir "${file}" DIRECTORY)
    list(FIND install_dirs_destinations_found "${dir}" found)
    if(found EQUAL -1)
      message(WARNING "${dir} was made by the installation but is not among the destinations "
                      "that cmake/install_dirs.cmake is given, so removing the installation "
                      "would leave it behind")
    endif()
  endforeach()
  set(made ${install_dirs_made})
  list(REMOVE_DUPLICATES made)
  list(SORT made)
  list(REVERSE made)
  list(JOIN made "\n" text)
  if(made)
    string(APPEND text "\n")
  endif()
  file(WRITE "${install_dirs_record}" "${text}")
endfunction()

if(install_dirs_step STREQUAL "before")
  install_dirs_before()
else()
  install_dirs_compile_python()
  install_dirs_after()
endif()
