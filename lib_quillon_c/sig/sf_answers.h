// Expected answers of the standard signature tests (0..16, 100, 101), one
// list of hexadecimal texts per row, for the rows' answer slots.
#pragma once

#include <cstdint>

enum { SF_ANSWER_COUNT = 19 };  // tests 0..16, then 100 and 101
typedef const char *const sf_answer_list_t[SF_ANSWER_COUNT];

// The answer of test n from a row's list; any other number asserts
// "Unknown standard test %lu.".
const char *sf_answer(const sf_answer_list_t &list, uint64_t test);

extern const sf_answer_list_t sf_answers_adler, sf_answers_crc32, sf_answers_crc32c,
    sf_answers_collision, sf_answers_fle, sf_answers_ipc, sf_answers_len, sf_answers_md2,
    sf_answers_md4, sf_answers_md5, sf_answers_partial_collision, sf_answers_chkqz1,
    sf_answers_sha0, sf_answers_sha1, sf_answers_snefru44, sf_answers_snefru48,
    sf_answers_snefru84, sf_answers_snefru88, sf_answers_sum1, sf_answers_sum2, sf_answers_sum4,
    sf_answers_tiger192, sf_answers_tiger160, sf_answers_sha256;
