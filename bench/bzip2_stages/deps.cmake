set(bench_libs qeldc_core qeldc_bzip2)
