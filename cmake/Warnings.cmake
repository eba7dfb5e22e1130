add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-multichar)
# At -O3 GCC 12 reports std::string internals it has inlined (-Wrestrict, -Wmaybe-uninitialized) in code
# that is correct; the other build types keep both warnings.
add_compile_options($<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
