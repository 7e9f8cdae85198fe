# Builds the page in frontend/ into OUT_DIR and writes the C++ source that
# embeds it (OUT_CPP). Installs the page's npm packages first when they are
# missing or older than the lock file.
foreach(var FRONTEND NPM NODE OUT_DIR OUT_CPP EMBED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_page.cmake: ${var} not set")
  endif()
endforeach()

set(stamp ${FRONTEND}/node_modules/.package-lock.json)
if(NOT EXISTS ${stamp} OR ${FRONTEND}/package-lock.json IS_NEWER_THAN ${stamp})
  message(STATUS "page: npm ci in ${FRONTEND}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "page: npm ci failed (${rc}); scripts/setup installs Node.js and npm")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env QV_PAGE_OUT_DIR=${OUT_DIR}
    ${NPM} run --silent build
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "page: the build of ${FRONTEND} failed (${rc})")
endif()

execute_process(COMMAND ${NODE} ${EMBED} ${OUT_DIR} ${OUT_CPP} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "page: embedding ${OUT_DIR} failed (${rc})")
endif()
