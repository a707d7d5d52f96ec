# quarvel_warnings(target): our own code builds warning-free with g++. The clang fuzz build
# turns QUARVEL_WERROR off, so that a warning only clang gives does not stop the fuzzing.
option(QUARVEL_WERROR "Treat compiler warnings as errors" ON)
function(quarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUARVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
