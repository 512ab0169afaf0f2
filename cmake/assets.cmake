# Built-in page files: a folder packed into a static library whose one function returns
# an AssetTable (src/app/assets.h). The packer compresses each file with Brotli and
# writes gperf's keyword list; gperf makes the perfect-hash index over the paths.
find_program(GPERF_PROGRAM gperf REQUIRED)

# varnetta_embed_assets(<target> FUNCTION <name> DIR <folder> [DEPENDS <files or stamp>...])
function(varnetta_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(
    OUTPUT ${prefix}.cpp ${prefix}.gperf
    COMMAND varnetta-asset-packer ${prefix} ${ARG_FUNCTION} ${ARG_DIR}
    DEPENDS varnetta-asset-packer ${ARG_DEPENDS}
    COMMENT "Packing built-in files of ${ARG_DIR}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${prefix}_index.inc
    COMMAND ${GPERF_PROGRAM} --output-file=${prefix}_index.inc ${prefix}.gperf
    DEPENDS ${prefix}.gperf
    COMMENT "Generating the path index of ${target}"
    VERBATIM)
  set_source_files_properties(${prefix}.cpp PROPERTIES OBJECT_DEPENDS ${prefix}_index.inc)
  add_library(${target} STATIC ${prefix}.cpp ${prefix}_index.inc)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/src)
  # gperf's generated code predates C++17's removal of "register".
  target_compile_options(${target} PRIVATE -Wno-register -Wno-missing-field-initializers)
endfunction()

# The pages: when ui/ has a package, `npm ci` (only when the lock file changes) and the
# page build run as part of the build, into the build tree. The caller embeds the result.
# The maker's web site, which the pages open from the update link and the video link.
set(VARNETTA_SITE_URL "https://varnetta.example.com/" CACHE STRING "The maker's web site the pages link to")

function(varnetta_build_pages out_dir_var stamp_var)
  set(ui ${PROJECT_SOURCE_DIR}/ui)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(dist ${CMAKE_BINARY_DIR}/ui-dist)
  set(installed ${CMAKE_BINARY_DIR}/ui-npm-ci.stamp)
  set(built ${CMAKE_BINARY_DIR}/ui-build.stamp)
  set(lock ${ui}/package.json)
  if(EXISTS ${ui}/package-lock.json)
    list(APPEND lock ${ui}/package-lock.json)
  endif()
  # scripts/install-deps may have installed them already for this lock file.
  add_custom_command(
    OUTPUT ${installed}
    COMMAND sh -c "[ node_modules/.package-lock.json -nt package-lock.json ] || exec \"$0\" ci --no-audit --no-fund --loglevel=error" ${NPM_PROGRAM}
    COMMAND ${CMAKE_COMMAND} -E touch ${installed}
    WORKING_DIRECTORY ${ui}
    DEPENDS ${lock}
    COMMENT "Installing the pages' npm packages"
    VERBATIM)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${ui}/src/* ${ui}/public/* ${ui}/index.html ${ui}/vite.config.* ${ui}/tsconfig*.json)
  add_custom_command(
    OUTPUT ${built}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist}
    COMMAND ${CMAKE_COMMAND} -E env VARNETTA_SITE_URL=${VARNETTA_SITE_URL}
      ${NPM_PROGRAM} run build -- --outDir ${dist} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${built}
    WORKING_DIRECTORY ${ui}
    DEPENDS ${installed} ${sources}
    COMMENT "Building the pages"
    VERBATIM)
  set(${out_dir_var} ${dist} PARENT_SCOPE)
  set(${stamp_var} ${built} PARENT_SCOPE)
endfunction()
