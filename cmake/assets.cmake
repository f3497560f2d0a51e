# Compiles every file of an assets folder into the program. lorimet::assets::find(name)
# returns the bytes of the file of that name (name relative to the folder).
function(lorimet_embed_assets dir out_var)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  list(SORT files)
  set(out ${CMAKE_BINARY_DIR}/generated/lorimet_assets.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding assets")
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
