set(bench_libs qeldc_core qeldc_lz4)
