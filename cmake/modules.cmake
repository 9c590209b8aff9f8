# horlo_plugin_options(<target>)
#   Compile and link options of every plug-in.  A plug-in is opened
#   RTLD_GLOBAL, so without care its references to its own functions and
#   data would bind to a same-named definition of an earlier plug-in (or,
#   in a test program that exports everything, of the built-in copy).  Hidden visibility keeps the plug-in's own definitions out of
#   the dynamic symbol table altogether; -Bsymbolic binds what it does export
#   (its initialisation symbol, marked HORLO_EXPORT) to itself as well.  The
#   undefined references left are the module interface, resolved against
#   horlod when the plug-in is opened (RTLD_NOW).
function(horlo_plugin_options target)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  target_link_libraries(${target} PRIVATE horlo_interface)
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
    target_link_libraries(horlo_builtin_${name} PRIVATE horlo_interface)
    set(HORLO_BUILTIN_OBJECTS ${HORLO_BUILTIN_OBJECTS} $<TARGET_OBJECTS:horlo_builtin_${name}>
        CACHE INTERNAL "")
  endif()
  add_library(horlo_plugin_${name} MODULE ${M_SOURCES})
  horlo_plugin_options(horlo_plugin_${name})
  set_target_properties(horlo_plugin_${name} PROPERTIES
    OUTPUT_NAME "horlo.${name}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# horlo_daemon_link(<target> [<map>])
#   Links a program that runs the daemon (horlod, horlosim): every object of
#   horlo_core, and a dynamic symbol table that holds the module interface
#   and nothing else, so a plug-in binds to exactly what include/horlo.h
#   declares -- or what the version script <map> names instead (horlosim's
#   adds the socket calls it puts on its simulated network).
set(HORLO_MODULE_INTERFACE ${CMAKE_SOURCE_DIR}/main/module_interface.map)
function(horlo_daemon_link target)
  set(map ${HORLO_MODULE_INTERFACE})
  if(ARGC GREATER 1)
    set(map ${ARGV1})
  endif()
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive horlo_core -Wl,--no-whole-archive
                        dl pthread)
  target_link_options(${target} PRIVATE -Wl,--export-dynamic -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
