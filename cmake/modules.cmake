# SPDX-License-Identifier: GPL-3.0-or-later
# The layers of src/ and what holds them apart.
#
# Every folder of src/ is one library, linked only to the layers below it. Its sources include
# headers as "layer/name.h", and the only include root it gets is a folder of its own in the
# build tree, build/layers/<target>/, holding a symbolic link to its own folder of src/ and to the
# folder of every layer below it that it links, directly or through another layer — nothing else.
# A folder may be nested one level ("plugins/transaction", a room of the plugin code): the root
# then holds a plain folder "plugins" with links to just the rooms the target may include. No
# target gets both a folder and a room inside it.
# A header of a layer above is not there, so a climbing include does not compile. (A source's own
# folder is searched first by the compiler for a quoted include, but "layer/name.h" is never
# found there: src/<folder>/<layer>/ does not exist.)

# The folders of src/ that `target` may include: its own and, recursively, those of the layers
# it links.
function(_xybox_layers_of out target)
  get_property(layers GLOBAL PROPERTY XYBOX_LAYERS_${target})
  set(${out} ${layers} PARENT_SCOPE)
endfunction()

# Gives `target` (built from src/<folder>) its include root: src/<folder> and the folders of the
# xybox layers in `deps`. Other targets linking it see the same root.
function(xybox_layer_root target folder)
  set(layers ${folder})
  foreach(dep IN LISTS ARGN)
    _xybox_layers_of(below ${dep})
    list(APPEND layers ${below})
  endforeach()
  list(REMOVE_DUPLICATES layers)
  set_property(GLOBAL PROPERTY XYBOX_LAYERS_${target} ${layers})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(layer IN LISTS layers)
    # A nested folder ("plugins/registry") gets its parent as a plain folder of the root, so
    # that a sibling the target does not link ("plugins/pages") is not there either.
    get_filename_component(parent ${root}/${layer} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# xybox_module(<target> <folder> <link deps...>)
# A static library of every .cpp in src/<folder> (an interface library while it has none),
# linked to the libraries given; the xybox layers among them are the ones it may include.
function(xybox_module target folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
  set(layers)
  foreach(dep IN LISTS ARGN)
    get_property(known GLOBAL PROPERTY XYBOX_LAYERS_${dep} SET)
    if(known)
      list(APPEND layers ${dep})
    endif()
  endforeach()
  xybox_layer_root(${target} ${folder} ${layers})
endfunction()
