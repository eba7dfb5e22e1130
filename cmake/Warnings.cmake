add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-multichar)
# With optimisation GCC 12 reports std::string internals it has inlined (-Wrestrict, -Wmaybe-uninitialized,
# -Wstringop-overflow, -Warray-bounds) in code that is correct; the other build types keep these warnings.
add_compile_options($<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>
                    $<$<CONFIG:Release>:-Wno-stringop-overflow> $<$<CONFIG:Release>:-Wno-array-bounds>)
