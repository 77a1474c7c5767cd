# Warnings for the project's own code: errors, so that a mismatch between a trace
# call and its catalogue text (or any other slip) fails the build.
add_library(zorvo_warnings INTERFACE)
target_compile_options(zorvo_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wundef
  $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Werror=int-conversion -Werror=incompatible-pointer-types>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
