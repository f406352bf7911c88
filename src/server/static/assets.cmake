# The files that the server holds inside the executable: the static file set
# served under /static/ and the three page texts. The assembler's .incbin pulls
# each file's bytes into an object file at build time, so no source file holds
# a copy of them and a changed file is picked up by the next build.
#
# Third-party files come from node_modules, installed at the versions of
# package-lock.json by scripts/deps.sh.

set(_vesk_npm ${CMAKE_SOURCE_DIR}/node_modules)
set(_vesk_static ${CMAKE_CURRENT_LIST_DIR})

# name in the static set -> file; kept in name order, which the directory
# listing and the lookup rely on.
set(_vesk_static_files
  "bash.min.js|${_vesk_npm}/@highlightjs/cdn-assets/languages/bash.min.js"
  "default.min.css|${_vesk_npm}/@highlightjs/cdn-assets/styles/default.min.css"
  "go.min.js|${_vesk_npm}/@highlightjs/cdn-assets/languages/go.min.js"
  "highlight.min.js|${_vesk_npm}/@highlightjs/cdn-assets/highlight.min.js"
  "local.css|${_vesk_static}/local.css"
  "python.min.js|${_vesk_npm}/@highlightjs/cdn-assets/languages/python.min.js"
  "server.js|${_vesk_static}/server.js"
  "xterm.css|${_vesk_npm}/@xterm/xterm/css/xterm.css"
  "xterm.js|${_vesk_npm}/@xterm/xterm/lib/xterm.js"
)
set(_vesk_pages
  "server|${_vesk_static}/pages/server.html"
  "vesk|${_vesk_static}/pages/vesk.html"
  "vornax|${_vesk_static}/pages/vornax.html"
)

set(_vesk_asm "")
set(_vesk_decls "")
set(_vesk_inputs "")
set(_vesk_n 0)
# Appends one file's assembler lines and declarations, and its row to `table`.
macro(_vesk_embed entry table)
  string(REPLACE "|" ";" _pair "${entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _path)
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "static assets: ${_path} is missing: run scripts/deps.sh")
  endif()
  list(APPEND _vesk_inputs "${_path}")
  set(_sym "vesk_asset_${_vesk_n}")
  string(APPEND _vesk_asm
    "    \".globl ${_sym}\\n.hidden ${_sym}\\n.balign 16\\n${_sym}:\\n\"\n"
    "    \".incbin \\\"${_path}\\\"\\n\"\n"
    "    \".globl ${_sym}_end\\n.hidden ${_sym}_end\\n${_sym}_end:\\n\"\n")
  string(APPEND _vesk_decls
    "extern \"C\" const char ${_sym}[] VESK_HIDDEN;\n"
    "extern \"C\" const char ${_sym}_end[] VESK_HIDDEN;\n")
  string(APPEND ${table} "    {\"${_name}\", Bytes(${_sym}, ${_sym}_end)},\n")
  math(EXPR _vesk_n "${_vesk_n} + 1")
endmacro()

set(_vesk_files_table "")
foreach(_entry IN LISTS _vesk_static_files)
  _vesk_embed("${_entry}" _vesk_files_table)
endforeach()
set(_vesk_pages_table "")
foreach(_entry IN LISTS _vesk_pages)
  _vesk_embed("${_entry}" _vesk_pages_table)
endforeach()

set(_vesk_assets_cpp ${CMAKE_BINARY_DIR}/generated/vesk_static_assets.cpp)
configure_file(${_vesk_static}/assets.cpp.in ${_vesk_assets_cpp} @ONLY)

add_library(vesk_static_assets STATIC ${_vesk_assets_cpp})
target_include_directories(vesk_static_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The assembler reads the files themselves: rebuild the object when one changes.
set_source_files_properties(${_vesk_assets_cpp} PROPERTIES OBJECT_DEPENDS "${_vesk_inputs}")
