# Installs the interface's npm packages exactly as package-lock.json pins them, unless
# node_modules already holds that very lock (several build folders share one node_modules).
# Usage: cmake -DNPM=... -DDIR=<frontend> -DSTAMP=<file to touch> -P npm_ci.cmake
file(SHA256 ${DIR}/package-lock.json want)
set(have "")
if(EXISTS ${DIR}/node_modules/.kestro-lock-sha256)
  file(READ ${DIR}/node_modules/.kestro-lock-sha256 have)
endif()
if(NOT have STREQUAL want)
  # Quiet unless it fails (npm prints its summary at any log level).
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${DIR} failed (${rc}):\n${out}")
  endif()
  file(WRITE ${DIR}/node_modules/.kestro-lock-sha256 ${want})
endif()
file(TOUCH ${STAMP})
