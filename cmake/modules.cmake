# horlo_plugin_options(<target>)
#   Compile and link options of every plug-in.  horlod exports all its
#   symbols and a plug-in is opened RTLD_GLOBAL, so without care a plug-in's
#   references to its own functions and data would bind to a same-named
#   definition inside horlod (the built-in copy of a module) or of an earlier
#   plug-in.  Hidden visibility keeps the plug-in's own definitions out of
#   the dynamic symbol table altogether; -Bsymbolic binds what it does export
#   (its initialisation symbol, marked HORLO_EXPORT) to itself as well.  The
#   undefined references left are the module interface, resolved against
#   horlod when the plug-in is opened (RTLD_NOW).
function(horlo_plugin_options target)
  target_compile_options(${target} PRIVATE
    -fvisibility=hidden -fvisibility-inlines-hidden -DHORLO_PLUGIN=1)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX "")
endfunction()

# horlo_module(<name> [PLUGIN_ONLY] SOURCES ...)
#   Builds a module both ways: as objects linked into horlod (collected in
#   HORLO_BUILTIN_OBJECTS, which the top level reads after every module
#   directory has been added) and as the plug-in shared object horlo.<name>
#   in the top of the build tree.  PLUGIN_ONLY modules are not built in.
set(HORLO_BUILTIN_OBJECTS "" CACHE INTERNAL "")
function(horlo_module name)
  cmake_parse_arguments(M "PLUGIN_ONLY" "" "SOURCES" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "horlo_module(${name}): no SOURCES")
  endif()
  if(NOT M_PLUGIN_ONLY)
    add_library(horlo_builtin_${name} OBJECT ${M_SOURCES})
    set(HORLO_BUILTIN_OBJECTS ${HORLO_BUILTIN_OBJECTS} $<TARGET_OBJECTS:horlo_builtin_${name}>
        CACHE INTERNAL "")
  endif()
  add_library(horlo_plugin_${name} MODULE ${M_SOURCES})
  horlo_plugin_options(horlo_plugin_${name})
  set_target_properties(horlo_plugin_${name} PROPERTIES
    OUTPUT_NAME "horlo.${name}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
