# A built-in update key that does not parse, or a point of small order, fails the build of the
# update check: there is no fallback key. Compiles update_verify.cpp alone with each key.
#   cmake -DCXX=... -DSRC=<app/src> -P key_build_check.cmake
function(compile key result_var output_var)
  execute_process(
    COMMAND ${CXX} -std=c++2b -fsyntax-only -I${SRC} "-DVEMTO_SERVICE_ORIGIN=\"https://vemto.example\""
            "-DVEMTO_UPDATE_PUBLIC_KEY=\"${key}\"" ${SRC}/services/update_verify.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

compile(bea1be5ea5f5f9ea723c2eb524f5994fe810cd1c533f4e4de6a2e8ded07baf73 rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a good key does not compile:\n${out}")
endif()
foreach(case
    "zz1be5ea5f5f9ea723c2eb524f5994fe810cd1c533f4e4de6a2e8ded07baf73|64 hexadecimal digits"
    "bea1be5ea5f5f9ea723c2eb524f5994fe810cd1c533f4e4de6a2e8ded07baf7|64 hexadecimal digits"
    "0000000000000000000000000000000000000000000000000000000000000000|small order"
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a|small order")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 key)
  list(GET parts 1 why)
  compile(${key} rc out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the key ${key} compiled")
  endif()
  if(NOT out MATCHES "${why}")
    message(FATAL_ERROR "the key ${key} failed without saying \"${why}\":\n${out}")
  endif()
endforeach()
