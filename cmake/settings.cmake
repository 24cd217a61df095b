# Build settings: values an installation may override at configure time.

option(KALVORO_FROZEN "Build as the packaged, installed program" OFF)

# The account on the release host that owns the releases and the template library.
set(KALVORO_GITHUB_OWNER "kalvoro-ecd" CACHE STRING "Owner account of the release repositories")
# The release host's host names: the API host answers the release query, the raw-file host
# serves the template library's files unchanged, the download hosts serve release assets.
set(KALVORO_API_HOST "api.github.com" CACHE STRING "Release host: REST API host")
set(KALVORO_RAW_HOST "raw.githubusercontent.com" CACHE STRING "Release host: raw-file host")
set(KALVORO_DOWNLOAD_HOSTS "github.com;objects.githubusercontent.com;release-assets.githubusercontent.com"
    CACHE STRING "Release host: hosts that may serve release assets")

# The key of every section and template file: one Fernet key (32 random bytes, URL-safe base64),
# the same in every build so that a file written by one installation opens in every other.
# It never appears in the log.
set(KALVORO_DOCUMENT_KEY "oASI6bOOWtuF6lzopPjmNiEno8RJJU02CpdAnPzOUCI=" CACHE STRING "Fernet key of section and template files")
mark_as_advanced(KALVORO_DOCUMENT_KEY)
string(LENGTH "${KALVORO_DOCUMENT_KEY}" _key_len)
if(NOT KALVORO_DOCUMENT_KEY MATCHES "^[A-Za-z0-9_-]+=$" OR NOT _key_len EQUAL 44)
  message(FATAL_ERROR "KALVORO_DOCUMENT_KEY must be a Fernet key (44 characters of URL-safe base64)")
endif()

# The key of the page file: the packaged program ships its page as a Fernet token of this key, and
# the development build encrypts its plain page file with it at load. Never logged.
set(KALVORO_PAGE_KEY "Lw0VJXXvuHJ1UONFb95vFmHkwWls7A8OZSvHucNOA6o=" CACHE STRING "Fernet key of the page file")
mark_as_advanced(KALVORO_PAGE_KEY)
string(LENGTH "${KALVORO_PAGE_KEY}" _page_key_len)
if(NOT KALVORO_PAGE_KEY MATCHES "^[A-Za-z0-9_-]+=$" OR NOT _page_key_len EQUAL 44)
  message(FATAL_ERROR "KALVORO_PAGE_KEY must be a Fernet key (44 characters of URL-safe base64)")
endif()

function(kalvoro_settings_header target)
  set(hdr ${CMAKE_BINARY_DIR}/generated/kalvoro_settings.h)
  string(REPLACE ";" "," _hosts "${KALVORO_DOWNLOAD_HOSTS}")
  set(KALVORO_FROZEN_VALUE 0)
  if(KALVORO_FROZEN)
    set(KALVORO_FROZEN_VALUE 1)
  endif()
  file(CONFIGURE OUTPUT ${hdr} CONTENT "// Generated from the build settings; do not edit.
#pragma once
#define KALVORO_FROZEN @KALVORO_FROZEN_VALUE@
#define KALVORO_GITHUB_OWNER \"@KALVORO_GITHUB_OWNER@\"
#define KALVORO_API_HOST \"@KALVORO_API_HOST@\"
#define KALVORO_RAW_HOST \"@KALVORO_RAW_HOST@\"
#define KALVORO_DOWNLOAD_HOSTS \"${_hosts}\"
#define KALVORO_DOCUMENT_KEY \"@KALVORO_DOCUMENT_KEY@\"
#define KALVORO_PAGE_KEY \"@KALVORO_PAGE_KEY@\"
" @ONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
