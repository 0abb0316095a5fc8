# The fuzz targets: fuzz/<name>_fuzz.cpp, with its seeds and past findings in fuzz/corpus/<name>/.
set(TOVIK_FUZZ_TARGETS json one_pass settings endpoints node_state reply meminfo gpu_output
    credentials names log_lines)
