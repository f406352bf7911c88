# The files that the server holds inside the executable: the static file set
# served under /static/ and the three page texts. The assembler's .incbin pulls
# each file's bytes into an object file at build time, so no source file holds
# a copy of them and a changed file is picked up by the next build.
#
# Third-party files come from node_modules, installed at the versions of
# package-lock.json by scripts/deps.sh.

set(_vesk_npm ${CMAKE_SOURCE_DIR}/node_modules)
set(_vesk_static ${CMAKE_CURRENT_LIST_DIR})

# name in the static set -> file[ -> gzip]; kept in name order, which the
# directory listing and the lookup rely on. A third field "gzip" also holds the
# file gzip-compressed (made at build time), for browsers that accept it.
set(_vesk_static_files
  "bash.min.js|${_vesk_npm}/@highlightjs/cdn-assets/languages/bash.min.js"
  "default.min.css|${_vesk_npm}/@highlightjs/cdn-assets/styles/default.min.css"
  "go.min.js|${_vesk_npm}/@highlightjs/cdn-assets/languages/go.min.js"
  "highlight.min.js|${_vesk_npm}/@highlightjs/cdn-assets/highlight.min.js"
  "local.css|${_vesk_static}/local.css"
  "plotly.min.js|${_vesk_npm}/plotly.js-dist-min/plotly.min.js|gzip"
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
set(_vesk_gzipped "")
set(_vesk_n 0)
# Appends the assembler lines and declarations that pull `path` in under the
# symbol `sym`.
macro(_vesk_incbin sym path)
  string(APPEND _vesk_asm
    "    \".globl ${sym}\\n.hidden ${sym}\\n.balign 16\\n${sym}:\\n\"\n"
    "    \".incbin \\\"${path}\\\"\\n\"\n"
    "    \".globl ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n\"\n")
  string(APPEND _vesk_decls
    "extern \"C\" const char ${sym}[] VESK_HIDDEN;\n"
    "extern \"C\" const char ${sym}_end[] VESK_HIDDEN;\n")
endmacro()
# Appends one file's assembler lines and declarations, and its row to `table`.
macro(_vesk_embed entry table)
  string(REPLACE "|" ";" _pair "${entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _path)
  list(LENGTH _pair _fields)
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "static assets: ${_path} is missing: run scripts/deps.sh")
  endif()
  list(APPEND _vesk_inputs "${_path}")
  set(_sym "vesk_asset_${_vesk_n}")
  _vesk_incbin(${_sym} "${_path}")
  set(_gzip_bytes ", {}")
  if(_fields GREATER 2)
    # -n: no name or time in the header, so the bytes depend on the input only.
    set(_gz "${CMAKE_BINARY_DIR}/generated/${_name}.gz")
    add_custom_command(OUTPUT "${_gz}"
      COMMAND gzip -9 -n -c "${_path}" > "${_gz}"
      DEPENDS "${_path}" VERBATIM)
    list(APPEND _vesk_inputs "${_gz}")
    list(APPEND _vesk_gzipped "${_gz}")
    _vesk_incbin(${_sym}_gz "${_gz}")
    set(_gzip_bytes ", Bytes(${_sym}_gz, ${_sym}_gz_end)")
  endif()
  string(APPEND ${table} "    {\"${_name}\", Bytes(${_sym}, ${_sym}_end)${_gzip_bytes}},\n")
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

add_library(vesk_static_assets STATIC ${_vesk_assets_cpp} ${_vesk_gzipped})
target_include_directories(vesk_static_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The assembler reads the files themselves: rebuild the object when one changes.
set_source_files_properties(${_vesk_assets_cpp} PROPERTIES OBJECT_DEPENDS "${_vesk_inputs}")
