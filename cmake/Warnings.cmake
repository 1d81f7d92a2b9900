# Warnings for every target of the project; errors when TKRAID_WERROR is on.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(TKRAID_WERROR)
  add_compile_options(-Werror)
endif()
if(TKRAID_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
