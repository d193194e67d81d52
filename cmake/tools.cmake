# tools/ holds the duckdb program and the npm readers that check our files. Tests that use
# them get tools/ first on PATH (so `duckdb` is ours) and FEN_TOOLS_DIR.
set(FEN_TOOLS_DIR ${CMAKE_SOURCE_DIR}/tools)

function(fen_tools_environment test)
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "PATH=${FEN_TOOLS_DIR}:$ENV{PATH};FEN_TOOLS_DIR=${FEN_TOOLS_DIR}")
endfunction()
