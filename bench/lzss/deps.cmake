set(bench_libs qeldc_core qeldc_lzss qeldc_lzo)
