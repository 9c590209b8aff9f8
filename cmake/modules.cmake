# horlo_module(<name> SOURCES ...)
#   Builds a module both ways: as objects linked into horlod (collected in
#   HORLO_BUILTIN_OBJECTS) and as the plug-in shared object horlo.<name>.
#   The plug-in keeps its own definitions hidden, so its references bind to
#   its own code and not to the built-in copy inside horlod; only the
#   initialisation symbol (marked HORLO_EXPORT) is visible to the loader.
set(HORLO_BUILTIN_OBJECTS "" CACHE INTERNAL "")
function(horlo_module name)
  cmake_parse_arguments(M "PLUGIN_ONLY" "" "SOURCES" ${ARGN})
  if(NOT M_PLUGIN_ONLY)
    add_library(horlo_builtin_${name} OBJECT ${M_SOURCES})
    set(HORLO_BUILTIN_OBJECTS ${HORLO_BUILTIN_OBJECTS} $<TARGET_OBJECTS:horlo_builtin_${name}>
        CACHE INTERNAL "")
  endif()
  add_library(horlo_plugin_${name} MODULE ${M_SOURCES})
  target_compile_options(horlo_plugin_${name} PRIVATE -fvisibility=hidden -DHORLO_PLUGIN=1)
  set_target_properties(horlo_plugin_${name} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME "horlo.${name}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
