// The inflate loop built for processors with AVX2 and BMI2 (chosen at run
// time by inflate_block, which also checks for BMI1: the loop uses BEXTR).
// The code is the portable loop's own.
#define QEL_INFLATE_VARIANT 1
#define QEL_INFLATE_ENTRY inflate_block_bmi2
#include "deflate/inflate_decode.cpp"
