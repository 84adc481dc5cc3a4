# Builds the web app with npm into OUT_DIR and touches STAMP.
#   cmake -DWEBAPP_DIR=... -DOUT_DIR=... -DSTAMP=... -DNPM=... -P webapp_build.cmake
# Packages are installed (npm ci) only when package.json lists dependencies and node_modules
# is missing or older than package-lock.json, so a build without dependencies stays offline.

file(READ "${WEBAPP_DIR}/package.json" package_json)
string(JSON deps ERROR_VARIABLE no_deps GET "${package_json}" dependencies)
string(JSON dev_deps ERROR_VARIABLE no_dev_deps GET "${package_json}" devDependencies)
set(need_packages FALSE)
if((NOT no_deps AND NOT deps STREQUAL "{}") OR (NOT no_dev_deps AND NOT dev_deps STREQUAL "{}"))
  set(need_packages TRUE)
endif()

if(need_packages)
  set(lock "${WEBAPP_DIR}/package-lock.json")
  set(marker "${WEBAPP_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${marker}" OR (EXISTS "${lock}" AND "${lock}" IS_NEWER_THAN "${marker}"))
    if(EXISTS "${lock}")
      set(install_cmd ci)
    else()
      set(install_cmd install)
    endif()
    execute_process(COMMAND "${NPM}" ${install_cmd} --no-audit --no-fund
                    WORKING_DIRECTORY "${WEBAPP_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ${install_cmd} failed in ${WEBAPP_DIR}")
    endif()
  endif()
endif()

execute_process(COMMAND "${NPM}" run --silent build -- "${OUT_DIR}"
                WORKING_DIRECTORY "${WEBAPP_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${WEBAPP_DIR}")
endif()
file(TOUCH "${STAMP}")
