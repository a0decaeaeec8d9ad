# Installs the front-end's npm packages from its lock, unless node_modules already matches it.
# Run as: cmake -DNPM=<npm> -DDIR=<frontend folder> -DSTAMP=<stamp file> -P npm_ci.cmake
set(lock ${DIR}/package-lock.json)
set(installed ${DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed} OR ${DIR}/package.json IS_NEWER_THAN ${installed})
  message(STATUS "npm ci in ${DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result}); the npm registry must be reachable for a first build")
  endif()
  file(TOUCH ${installed})
endif()
file(TOUCH ${STAMP})
