# Writes OUT, a C++ source that defines the constants of embedded.h with the
# text of the files under DIR. Run at build time (cmake -P), whenever one of
# the files changes.
set(body "// Written by embed.cmake from the files beside it; do not edit.\n")
string(APPEND body "#include \"embedded.h\"\n\nnamespace nuvra::devcentral {\n\n")

function(embed name file)
  file(READ "${DIR}/${file}" text)
  string(FIND "${text}" ")nuvra_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's closing delimiter")
  endif()
  string(APPEND body "extern const std::string_view ${name} = R\"nuvra_embed(${text})nuvra_embed\";\n\n")
  set(body "${body}" PARENT_SCOPE)
endfunction()

embed(kSchemaSql schema.sql)
embed(kIndexHtml page/index.html)
embed(kAppCss page/app.css)
embed(kAppJs page/app.js)

string(APPEND body "}  // namespace nuvra::devcentral\n")
file(WRITE "${OUT}" "${body}")
