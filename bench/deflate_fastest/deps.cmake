set(bench_libs qeldc_core qeldc_deflate)
