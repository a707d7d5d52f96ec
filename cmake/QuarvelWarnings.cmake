# quarvel_warnings(target): our own code builds warning-free.
function(quarvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
