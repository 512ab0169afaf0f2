# The page package must carry the version the build sets in project(): npm's copy of it
# is written by hand, so a release that bumps one and not the other is caught here.
#   cmake -DVERSION=<project version> -DUI=<ui folder> -P package_version.cmake
foreach(var VERSION UI)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package_version.cmake: -D${var}= is required")
  endif()
endforeach()

set(mismatches "")
macro(expect_version where)
  if(error)
    set(found "(missing: ${error})")
  endif()
  if(NOT found STREQUAL VERSION)
    string(APPEND mismatches "\n  ${where}: ${found}")
  endif()
endmacro()

file(READ ${UI}/package.json json)
string(JSON found ERROR_VARIABLE error GET "${json}" version)
expect_version("ui/package.json version")

# The lock file repeats it, once for itself and once for the root package.
if(EXISTS ${UI}/package-lock.json)
  file(READ ${UI}/package-lock.json json)
  string(JSON found ERROR_VARIABLE error GET "${json}" version)
  expect_version("ui/package-lock.json version")
  string(JSON found ERROR_VARIABLE error GET "${json}" packages "" version)
  expect_version("ui/package-lock.json packages[\"\"].version")
endif()

if(mismatches)
  message(FATAL_ERROR "The program's version is ${VERSION}, but:${mismatches}")
endif()
message(STATUS "ui/package.json carries version ${VERSION}")
