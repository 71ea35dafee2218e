# Warning flags for everything this project compiles.
set(VELQOR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef
    -Wmissing-declarations)
if(VELQOR_WERROR)
  list(APPEND VELQOR_WARNINGS -Werror)
endif()

function(velqor_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VELQOR_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:${VELQOR_WARNINGS}>)
endfunction()
