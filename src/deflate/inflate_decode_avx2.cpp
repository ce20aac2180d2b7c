// The inflate loop built for processors with AVX2 and BMI2 (chosen at run
// time by inflate_block); the code is the portable loop's own. BEXTR (a
// BMI1 instruction) takes a literal's shift and the index width from its
// packed entry in one step; inflate_block checks for BMI1 as well.
#pragma GCC target("bmi")
#define QEL_INFLATE_VARIANT 1
#define QEL_INFLATE_ENTRY inflate_block_bmi2
#include "deflate/inflate_decode.cpp"
